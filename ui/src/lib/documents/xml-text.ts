// Text for the XML files the page writes (documents, DOCX and EPUB parts): what XML 1.0
// forbids is dropped, then the markup characters are escaped.

// Control characters other than tab, LF and CR; U+FFFE and U+FFFF; surrogates without a partner.
const FORBIDDEN = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

/// The text with every character that XML 1.0 doesn't allow removed.
export const xmlClean = (text: string): string => text.replace(FORBIDDEN, '');

/// Element text: cleaned, then "&", "<" and ">" escaped.
export const xmlText = (text: string): string =>
  xmlClean(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/// An attribute value (for double quotes): as element text, and the double quote escaped.
export const xmlAttr = (text: string): string => xmlText(text).replace(/"/g, '&quot;');
