import { beforeEach, describe, expect, it } from 'vitest';
import { appLog } from '../../../src/lib/service/log';
import { FakeBridge } from '../../support/fake-bridge';

const flush = () => new Promise((r) => setTimeout(r, 0));
let fake: FakeBridge;
beforeEach(() => {
  fake = new FakeBridge().install();
});

describe('log lines', () => {
  it('sends log lines without waiting and ignores failures', async () => {
    fake.fail('app_log', 'log not open');
    appLog('hello');
    await flush();
    expect(fake.callsOf('app_log')).toEqual([{ line: 'hello' }]);
  });
});
