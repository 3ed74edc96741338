import { describe, expect, it } from 'vitest';
import { routeFor } from '../../src/app/routes';

describe('routeFor', () => {
  it.each([
    ['', 'main'],
    ['#', 'main'],
    ['#docwindow', 'docs'],
    ['#fileswindow', 'files'],
    ['#chatwindow', 'chat'],
    ['#codecprobe', 'codecprobe'],
    ['#printcheck', 'printcheck'],
    ['#editorcheck', 'editorcheck'],
    ['#chatcheck', 'chatcheck'],
    ['#DocWindow', 'main'],
    ['#DOCWINDOW', 'main'],
    ['#docwindow/', 'main'],
    ['#docwindow?x=1', 'main'],
    ['#docwindow ', 'main'],
    [' #docwindow', 'main'],
    ['docwindow', 'main'],
    ['#chatwindow#chatwindow', 'main'],
    ['#codecprobe2', 'main'],
    ['#settings', 'main'],
  ])('%j mounts the %s root', (hash, route) => {
    expect(routeFor(hash)).toBe(route);
  });
});
