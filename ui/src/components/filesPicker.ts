// The Files picker's types and rules that need no screen.
export interface PickerFolder {
  id: string;
  name: string;
  parentId: string | null;
}
export interface PickerFile {
  id: string;
  name: string;
  size: number;
  folderId: string | null;
}
/// Where the picker reads the user's encrypted files: the folder and (non-trashed) file
/// lists, and one file's decrypted content.
export interface FilesSource {
  listFolders(): Promise<PickerFolder[]>;
  listFiles(): Promise<PickerFile[]>;
  read(file: PickerFile): Promise<{ contentType: string; bytes: Uint8Array }>;
}
export interface PickedFile {
  filename: string;
  contentType: string;
  bytes: Uint8Array;
}

export type RowState = 'attached' | 'too-big' | 'pick';
export function rowState(file: PickerFile, picked: ReadonlySet<string>, used: number, max: number): RowState {
  if (picked.has(file.id)) return 'attached';
  return used + file.size > max ? 'too-big' : 'pick';
}

/// The folder's subfolders and accepted files, each sorted by name.
export function folderView(folders: readonly PickerFolder[], files: readonly PickerFile[], at: string | null, accept?: (name: string) => boolean) {
  const byName = (a: { name: string }, b: { name: string }) => a.name.localeCompare(b.name);
  return {
    folders: folders.filter((f) => f.parentId === at).sort(byName),
    files: files.filter((f) => f.folderId === at && (!accept || accept(f.name))).sort(byName),
  };
}
