// Build settings of the page.

/// The service's default origin: https, and one of the hosts the native client accepts
/// (it must match the native side's default service host).
export const SERVICE_ORIGIN = 'https://api.quorvelle.com';

/// The maker's web domain; update download addresses must be on it or a subdomain.
export const MAKER_DOMAIN = 'quorvelle.com';
export const MAKER_HOME_PAGE = 'https://quorvelle.com/';
export const MAKER_DOWNLOAD_PAGE = 'https://quorvelle.com/download';
export const MAKER_GUIDE_PAGE = 'https://quorvelle.com/guide';
export const SUPPORT_ADDRESS = 'support@quorvelle.com';

/// Seconds after which a copied secret leaves the clipboard.
export const SECRET_CLIPBOARD_SECONDS = 30;
