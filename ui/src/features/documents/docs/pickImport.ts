// "Import from Files": the Files picker over the user's encrypted files, offering only
// documents and Markdown files within the document cap; the first pick closes it.
import { mount, unmount } from 'svelte';
import FilesPicker from '../../../components/FilesPicker.svelte';
import type { FilesSource, PickedFile } from '../../../components/filesPicker';
import { IMPORT_MAX_BYTES, isImportName } from './library';

export function importPickerFromFiles(source: FilesSource, host: () => HTMLElement = () => document.body): () => Promise<{ name: string; bytes: Uint8Array } | null> {
  return () =>
    new Promise((resolve) => {
      const target = document.createElement('div');
      host().appendChild(target);
      let app: Record<string, unknown> | null = null;
      const finish = (picked: { name: string; bytes: Uint8Array } | null) => {
        if (!app) return;
        const gone = app;
        app = null;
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
          accept: isImportName,
          heading: 'Import from Files',
          actionLabel: 'Import',
          alreadyAttachedBytes: 0,
          maxTotalBytes: IMPORT_MAX_BYTES,
          onPick: (f: PickedFile) => finish({ name: f.filename, bytes: f.bytes }),
          onCancel: () => finish(null),
        },
      });
    });
}
