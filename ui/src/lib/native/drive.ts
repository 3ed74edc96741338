// Native commands of the drive: attach and detach, its settings, activity log and notices.
import { invoke } from './bridge';

export interface DriveActivityEntry {
  id: string;
  name: string;
  state: 'queued' | 'sent' | 'waiting' | 'attention';
  why: string;
  at: string;
}
export interface DriveActivityUpdate {
  id: string;
  state: 'sent' | 'waiting' | 'attention';
  why: string;
}
export interface DriveAuto {
  sleep: boolean;
  idleHours: number;
}
export interface OpenFile {
  path: string;
  program: string;
}
export interface DriveStatus {
  supported: boolean;
  attached: boolean;
  mountpoint: string | null;
  warned: boolean;
  copiesOnDisk: boolean;
  leftOnDisk: boolean;
}
export interface DriveNotice {
  files: OpenFile[];
}
export interface Unsent {
  files: string[];
  pending: number;
}
export type DriveQuitChoice = 'ask' | 'remove' | 'keep';

export const driveActivity = () => invoke<DriveActivityEntry[]>('drive_activity');
export const driveActivityClear = () => invoke<null>('drive_activity_clear');
export const driveActivityUpdate = (updates: DriveActivityUpdate[]) =>
  invoke<null>('drive_activity_update', { updates });
/// Attaches and mounts the drive; answers the mount path.
export const driveAttach = (label: string) => invoke<string>('drive_attach', { label });
export const driveDetach = () => invoke<null>('drive_detach');
export const driveResume = () => invoke<string | null>('drive_resume');
export const driveRemove = () => invoke<null>('drive_remove');
/// Never answers: the application ends.
export const driveQuit = (removeDrive: boolean) => invoke<never>('drive_quit', { removeDrive });
export const driveGetAuto = () => invoke<DriveAuto>('drive_get_auto');
export const driveSetAuto = (auto: DriveAuto) => invoke<null>('drive_set_auto', { auto });
export const driveGetFolders = () => invoke<string[]>('drive_get_folders');
export const driveSetFolders = (ids: string[]) => invoke<null>('drive_set_folders', { ids });
export const driveGetQuit = () => invoke<DriveQuitChoice>('drive_get_quit');
export const driveSetQuit = (choice: DriveQuitChoice) => invoke<null>('drive_set_quit', { choice });
export const driveSetWarned = () => invoke<null>('drive_set_warned');
export const driveHomeFolder = () => invoke<string | null>('drive_home_folder');
export const driveOpenFiles = () => invoke<OpenFile[]>('drive_open_files');
export const driveStatus = () => invoke<DriveStatus>('drive_status');
export const driveTakeNotice = () => invoke<DriveNotice>('drive_take_notice');
export const driveUnsent = () => invoke<Unsent>('drive_unsent');
