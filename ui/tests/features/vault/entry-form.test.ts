// The entry panel's rules: masked custom fields, links, the change set and unapplied changes.
import { describe, expect, it } from 'vitest';
import {
  changesFromForm,
  formFromEntry,
  formIsDirty,
  isMaskedFieldName,
  linkableUrl,
  otpTextInvalid,
  strengthWidth,
  STRENGTH_TEXTS,
} from '../../../src/features/vault/entry-form';
import { passwordStrength, type VaultEntryView } from '../../../src/features/vault/database';

const entry = (over: Partial<VaultEntryView> = {}): VaultEntryView => ({
  id: 'e1',
  title: 'Mail',
  username: 'ann',
  url: 'https://mail.example',
  password: 'pw',
  notes: '',
  custom: { Colour: 'blue' },
  groupId: 'g',
  tags: ['work', 'mail'],
  icon: 0,
  customIconId: null,
  expires: true,
  expiryTime: '2027-03-04T12:00:00.000Z',
  expired: false,
  created: null,
  modified: null,
  otp: null,
  otpReadable: true,
  historyCount: 0,
  inBin: false,
  previousGroupId: null,
  ...over,
});

describe('view rules', () => {
  it('masks custom fields by name', () => {
    expect(['API key', 'PIN', 'Shipping address', 'Colour', 'Recovery Passphrase', 'token'].map(isMaskedFieldName)).toEqual([
      true,
      true,
      true,
      false,
      true,
      true,
    ]);
  });

  it.each([
    ['https://mail.example/login', 'https://mail.example/login'],
    ['http://intranet', 'http://intranet/'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['JAVASCRIPT:alert(1)', null],
    ['data:text/html,x', null],
    ['mail.example', null],
    ['', null],
  ])('URL %j links to %j', (url, want) => {
    expect(linkableUrl(url)).toBe(want);
  });

  it('strength bar of three equal letters is 20 % very weak', () => {
    const s = passwordStrength('aaa');
    expect([strengthWidth(s.score), STRENGTH_TEXTS[s.score]]).toEqual([20, 'Very weak: use a longer passphrase']);
  });
});

describe('change set', () => {
  it('an untouched form is clean and reproduces the entry', () => {
    const e = entry();
    const f = formFromEntry(e);
    expect(formIsDirty(f, e)).toBe(false);
    expect(changesFromForm(f, e)).toMatchObject({ custom: { Colour: 'blue' }, tags: ['work', 'mail'], expiryTime: e.expiryTime, otp: null });
  });

  it('custom rows: a later name wins, blanks trimmed, nameless rows dropped', () => {
    const f = { ...formFromEntry(entry()), rows: [{ key: 'a', value: '1' }, { key: ' a ', value: '2' }, { key: '  ', value: '3' }] };
    expect(changesFromForm(f, entry()).custom).toEqual({ a: '2' });
  });

  it('tags drop empty items', () => {
    expect(changesFromForm({ ...formFromEntry(entry()), tagsText: 'a, ,b,,c ,' }, entry()).tags).toEqual(['a', 'b', 'c']);
  });

  it('expiry: a date is local midnight, ticked without date keeps the present time, unticked is null', () => {
    const e = entry();
    const f = formFromEntry(e);
    expect(changesFromForm({ ...f, expiryDate: '2028-01-02' }, e).expiryTime).toBe(new Date(2028, 0, 2).toISOString());
    expect(changesFromForm({ ...f, expiryDate: '' }, e).expiryTime).toBe(e.expiryTime);
    expect(changesFromForm({ ...f, expires: false }, e)).toMatchObject({ expires: false, expiryTime: null });
    expect(formIsDirty({ ...f, expiryDate: '2028-01-02' }, e)).toBe(true);
    expect(formIsDirty({ ...f, expires: false, expiryDate: '2028-01-02' }, { ...e, expires: false })).toBe(false);
  });

  it('one-time code: links kept even unreadable, bare secrets built, empty is null', () => {
    const e = entry();
    const f = formFromEntry(e);
    const otp = (otpText: string, title = 'Mail') => changesFromForm({ ...f, otpText, title }, e).otp;
    expect(otp('  ')).toBeNull();
    expect(otp(' otpauth://totp/x?secret=AB ')).toBe('otpauth://totp/x?secret=AB');
    expect(otp('otpauth://hotp/x?secret=AB')).toBe('otpauth://hotp/x?secret=AB');
    expect(otp('jbsw y3dp')).toBe('otpauth://totp/Mail?secret=JBSWY3DP');
    expect(otp('jbsw y3dp', '  ')).toBe('otpauth://totp/Quorvelle?secret=JBSWY3DP');
    expect([otpTextInvalid('otpauth://hotp/x?secret=AB'), otpTextInvalid('otpauth://totp/x?secret=AB'), otpTextInvalid('JBSW')]).toEqual([
      true,
      false,
      false,
    ]);
    expect(formIsDirty({ ...f, otpText: '' }, { ...e, otp: null })).toBe(false);
    expect(formIsDirty({ ...f, otpText: 'AB' }, e)).toBe(true);
  });

  it('a reordered tag or a changed custom value is an unapplied change', () => {
    const e = entry();
    const f = formFromEntry(e);
    expect(formIsDirty({ ...f, tagsText: 'mail, work' }, e)).toBe(true);
    expect(formIsDirty({ ...f, rows: [{ key: 'Colour', value: 'red' }] }, e)).toBe(true);
    expect(formIsDirty({ ...f, password: 'new' }, e)).toBe(true);
  });
});
