// When the window has painted.
import { setTimer } from './clock';

/// Runs `fn` after the next frame is painted (a timeout after the frame callback), or after
/// 100 ms in a window that paints no frames (hidden, minimised), whichever comes first.
export function afterPaint(fn: () => void): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  requestAnimationFrame(() => setTimer(once, 0));
  setTimer(once, 100);
}
