// The engine's lock manager as the app's windows share it: one registry, a manager per
// window. A lock is taken only when free (the drains ask with `ifAvailable`) and held until
// its callback settles, or until its window closes (`close`), as the engine lets go of the
// locks of a page that is gone.
import type { LockManagerLike } from '../../src/lib/files/queue';

export class FakeLocks {
  /// Lock name → the window holding it.
  held = new Map<string, FakeWindowLocks>();

  window(): FakeWindowLocks {
    return new FakeWindowLocks(this);
  }
}

export class FakeWindowLocks implements LockManagerLike {
  constructor(private readonly registry: FakeLocks) {}

  async request<T>(name: string, options: { ifAvailable: boolean }, callback: (lock: unknown) => Promise<T> | T): Promise<T> {
    if (!options.ifAvailable) throw new Error('the fake only takes free locks');
    if (this.registry.held.has(name)) return callback(null);
    this.registry.held.set(name, this);
    try {
      return await callback({ name, mode: 'exclusive' });
    } finally {
      if (this.registry.held.get(name) === this) this.registry.held.delete(name);
    }
  }

  async query(): Promise<{ held: Array<{ name: string }> }> {
    return { held: [...this.registry.held.keys()].map((name) => ({ name })) };
  }

  /// The window closes (or its page crashes): its locks go, whatever its callbacks do.
  close(): void {
    for (const [name, w] of this.registry.held) if (w === this) this.registry.held.delete(name);
  }
}
