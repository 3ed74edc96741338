// How the screens show a name someone else gave an address (a sender's or a recipient's
// display name, from mail or a contact made from it): without the characters that are not
// shown or that turn the text around them, so "Support \u202Eelpmaxe.knab@troppus" can't
// read "Support support@bank.example", and never as a name that holds another address.
import { shownName } from '../fileName';

/// The name on one line (line breaks and tabs as blanks) without the other control and the
/// direction-changing characters, trimmed; "" when nothing is left.
export const shownPersonName = (name: string | null | undefined): string =>
  shownName((name ?? '').replace(/[\t\r\n]+/g, ' ')).trim();

// Something shaped like an address, with the at signs that look like one.
const ADDRESS_LIKE = /[^\s@\uFF20\uFE6B<>()[\]",;:]+[@\uFF20\uFE6B][^\s@\uFF20\uFE6B<>()[\]",;:]+/g;

/// Whether the (shown) name holds an address other than `email`, compared without case.
export function namesAnotherAddress(name: string, email: string): boolean {
  const own = email.trim().toLowerCase();
  return (name.match(ADDRESS_LIKE) ?? []).some((a) => a.toLowerCase() !== own);
}

/// An address as the screens show it: without the characters that are not shown or turn
/// the text around (a quoted local part can carry them too).
export const shownAddress = (email: string): string => shownName(email);

/// What a sender is shown as where one line names them: the shown name, or the shown address
/// when there is no name or the name holds another address ("a@b.example" <x@evil.example>
/// is x@evil.example); the name when there is no address to show instead.
export function senderLabel(from: { name: string | null | undefined; email: string }): string {
  const name = shownPersonName(from.name);
  const email = shownAddress(from.email);
  if (email.trim() === '') return name;
  return name === '' || namesAnotherAddress(name, email) ? email : name;
}

/// "Name <address>" with the shown name and address, or the address alone.
export function addressText(a: { name?: string | null; email: string }): string {
  const name = shownPersonName(a.name);
  const email = shownAddress(a.email);
  return name === '' ? email : `${name} <${email}>`;
}

/// Whether a (trimmed) address can stand in an address field as one: something before and
/// after an at sign, with no blank, comma, semicolon or angle bracket the field would split
/// it at ("a@x.org, m@evil.org" would be two recipients), and nothing the field would not
/// show or would turn around.
export const isOneAddress = (email: string): boolean =>
  /^[^\s,;<>@]+@[^\s,;<>@]+$/.test(email) && shownAddress(email) === email;
