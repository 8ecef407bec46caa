// The catalogue: every drive ever seen, its folders and files and their copy counts, and search
// across them. A placeholder until it is built.
import { placeholder } from '../shared.js';

export default {
  name: 'catalogue',
  mount(el) {
    placeholder(el, 'catalogue', 'Catalogue',
      'Every drive ever connected, its folders and files, how many copies each folder has, and search across all of them.');
  },
};
