// What a saved draft's body reads as when it opens again.
import { describe, expect, it } from 'vitest';
import { draftBody } from '../../../src/features/mail/openings';

describe('draftBody', () => {
  it('keeps what the user wrote, a JSON snippet included, and reads the JSON form by its member', () => {
    const cases: Array<[string, string]> = [
      ['Three options so far.', 'Three options so far.'],
      ['{"name": "value", "count": 2}', '{"name": "value", "count": 2}'],
      ['{}', '{}'],
      ['[1, 2]', '[1, 2]'],
      ['42', '42'],
      ['{"text": "from the text member"}', 'from the text member'],
      ['{"body": "from the body member"}', 'from the body member'],
      ['{"text": 5, "body": "body wins over a text that is no text"}', 'body wins over a text that is no text'],
      ['{ not json', '{ not json'],
    ];
    for (const [raw, body] of cases) expect(draftBody(raw), raw).toBe(body);
  });
});
