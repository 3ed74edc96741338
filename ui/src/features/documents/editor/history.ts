// The editor's undo and redo: stacks of HTML snapshots, at most 100 undo states, and a
// typing burst as one step (a pause of more than 800 ms starts the next).

export const UNDO_LIMIT = 100;
export const TYPING_PAUSE_MS = 800;

export class EditHistory {
  undoStack: string[] = [];
  redoStack: string[] = [];
  private lastInput = Number.NEGATIVE_INFINITY;

  /// Keeps `html` as the state to go back to; a new snapshot ends what redo could bring back.
  snapshot(html: string): void {
    if (this.undoStack[this.undoStack.length - 1] !== html) {
      this.undoStack.push(html);
      if (this.undoStack.length > UNDO_LIMIT) this.undoStack.shift();
    }
    this.redoStack = [];
  }

  /// Called before each typed input at time `now`: a snapshot when the typing had paused.
  typing(html: string, now: number): void {
    if (now - this.lastInput > TYPING_PAUSE_MS) this.snapshot(html);
    this.lastInput = now;
  }

  /// The state to restore in place of `current`, or null when there is none.
  undo(current: string): string | null {
    return step(this.undoStack, this.redoStack, current);
  }

  redo(current: string): string | null {
    return step(this.redoStack, this.undoStack, current);
  }
}

function step(from: string[], to: string[], current: string): string | null {
  while (from.length > 0) {
    const state = from.pop()!;
    if (state === current) continue;
    to.push(current);
    if (to.length > UNDO_LIMIT) to.shift();
    return state;
  }
  return null;
}
