// History: past copies with their files, the activity feed and the deletions. A placeholder until
// it is built.
import { placeholder } from '../shared.js';

export default {
  name: 'history',
  mount(el) {
    placeholder(el, 'history', 'History',
      'Past copies with their files, the activity feed and every deletion with where the files went.');
  },
};
