// The Files picker opened on its own over the page for one file: the first pick closes it.
import { mount, unmount } from 'svelte';
import FilesPicker from './FilesPicker.svelte';
import type { FilesSource, PickedFile } from './filesPicker';

export interface PickOneOptions {
  /// Which names the picker offers.
  accept: (name: string) => boolean;
  heading: string;
  actionLabel: string;
  /// Files above this size are shown but refused.
  maxBytes: number;
}

/// Shows the picker in `host()` and resolves with the file picked, or null when the picker
/// is closed without one.
export function pickOneFile(source: FilesSource, options: PickOneOptions, host: () => HTMLElement = () => document.body): Promise<PickedFile | null> {
  return new Promise((resolve) => {
    const target = document.createElement('div');
    host().appendChild(target);
    let app: Record<string, unknown> | null = null;
    const finish = (picked: PickedFile | null) => {
      if (!app) return;
      const gone = app;
      app = null;
      // Not from inside the picker's own handler.
      queueMicrotask(() => {
        void unmount(gone);
        target.remove();
      });
      resolve(picked);
    };
    app = mount(FilesPicker, {
      target,
      props: {
        source,
        accept: options.accept,
        heading: options.heading,
        actionLabel: options.actionLabel,
        alreadyAttachedBytes: 0,
        maxTotalBytes: options.maxBytes,
        onPick: (f: PickedFile) => finish(f),
        onCancel: () => finish(null),
      },
    });
  });
}
