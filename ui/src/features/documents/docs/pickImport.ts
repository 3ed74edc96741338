// "Import from Files": the Files picker over the user's encrypted files, offering only
// documents and Markdown files within the document cap; the first pick closes it.
import type { FilesSource } from '../../../components/filesPicker';
import { pickOneFile } from '../../../components/pickOneFile';
import { IMPORT_MAX_BYTES, isImportName } from './library';

export function importPickerFromFiles(source: FilesSource, host: () => HTMLElement = () => document.body): () => Promise<{ name: string; bytes: Uint8Array } | null> {
  return async () => {
    const f = await pickOneFile(source, { accept: isImportName, heading: 'Import from Files', actionLabel: 'Import', maxBytes: IMPORT_MAX_BYTES }, host);
    return f && { name: f.filename, bytes: f.bytes };
  };
}
