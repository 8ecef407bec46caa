// Settings: card types, this computer's folders, verification, thumbnails and the cloud account.
// A placeholder until it is built.
import { placeholder } from '../shared.js';

export default {
  name: 'settings',
  mount(el) {
    placeholder(el, 'settings', 'Settings',
      'Card types, folders of this computer to watch, verification, thumbnails and the studio cloud account.');
  },
};
