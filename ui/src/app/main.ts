import { mount } from 'svelte';
import { boot } from './boot';
import MainRoot from '../windows/main/MainRoot.svelte';

void boot({
  hash: location.hash,
  target: document.getElementById('app'),
  mainRoot: MainRoot,
  mount: (root, target) => mount(root, { target }),
});
