// "Insert image from Files": the Files picker over the user's encrypted files, showing only
// images and refusing those above the per-image cap; the first pick closes it.
import { mount, unmount } from 'svelte';
import FilesPicker from '../../../components/FilesPicker.svelte';
import type { FilesSource, PickedFile } from '../../../components/filesPicker';
import { QVDOC_IMAGE_CAP } from '../../../lib/documents/qvdoc';

export interface PickedImage {
  name: string;
  type: string;
  bytes: Uint8Array;
}

export const isImageName = (name: string): boolean => /\.(?:png|jpe?g|gif|webp)$/i.test(name);

/// A `pickFromFiles` for the document editor: resolves with the picked image, or null when
/// the picker is closed without one.
export function imagePickerFromFiles(source: FilesSource, host: () => HTMLElement = () => document.body): () => Promise<PickedImage | null> {
  return () =>
    new Promise((resolve) => {
      const target = document.createElement('div');
      host().appendChild(target);
      let app: Record<string, unknown> | null = null;
      const finish = (picked: PickedImage | null) => {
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
          accept: isImageName,
          heading: 'Insert image from Files',
          actionLabel: 'Insert',
          alreadyAttachedBytes: 0,
          maxTotalBytes: QVDOC_IMAGE_CAP,
          onPick: (f: PickedFile) => finish({ name: f.filename, type: f.contentType, bytes: f.bytes }),
          onCancel: () => finish(null),
        },
      });
    });
}
