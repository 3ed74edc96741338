// "Insert image from Files": the Files picker over the user's encrypted files, showing only
// images and refusing those above the per-image cap; the first pick closes it.
import type { FilesSource } from '../../../components/filesPicker';
import { pickOneFile } from '../../../components/pickOneFile';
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
  return async () => {
    const f = await pickOneFile(source, { accept: isImageName, heading: 'Insert image from Files', actionLabel: 'Insert', maxBytes: QVDOC_IMAGE_CAP }, host);
    return f && { name: f.filename, type: f.contentType, bytes: f.bytes };
  };
}
