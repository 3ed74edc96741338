// The single-flight connection check.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setClock } from '../../../src/lib/clock';
import { CONNECTION_RESULT_MS, ConnectionCheck } from '../../../src/features/settings/connectionCheck';
import { FakeClock } from '../../support/fake-clock';

afterEach(() => setClock(null));

describe('connection check', () => {
  it('ignores a second check while one runs and removes the result 4 s after it shows', async () => {
    const clock = new FakeClock();
    setClock(clock);
    let answer!: (ok: boolean) => void;
    const reachable = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const check = new ConnectionCheck(reachable, () => {});
    const first = check.run();
    void check.run();
    expect(reachable).toHaveBeenCalledTimes(1);
    expect(check.checking).toBe(true);
    answer(true);
    await first;
    expect(check.result).toBe('connected');
    clock.advance(CONNECTION_RESULT_MS - 1);
    expect(check.result).toBe('connected');
    clock.advance(1);
    expect(check.result).toBeNull();

    reachable.mockImplementation(() => Promise.reject(new Error('down')));
    await check.run();
    expect(check.result).toBe('offline');
  });
});
