// How large a file may be to leave as an attachment, apart from the conversions in
// outbound.ts, so that a caller can know the bound without loading them.
export const MIB = 1024 * 1024;
export const mailAttachmentLimit = 12 * MIB;
/// The chat composer's own bound.
export const chatAttachmentLimit = 2 * MIB;
