// Watches an X display from a program's start to its first painted page: grabs the screen
// every 10 ms and prints the seconds since its start (given as CLOCK_MONOTONIC seconds) at
// the first grab with at least 12 distinct colours in the screen's middle (text and a
// shadowed card; an empty or blank window has one or two). Exits 1 after 30 s. With a
// second argument, writes that grab there as a PPM picture (to see what was counted).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  double start = atof(argv[1]);
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  Window root = DefaultRootWindow(d);
  int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  int x0 = w / 4, y0 = h / 4, cw = w / 2, ch = h / 2;
  while (now() - start < 30) {
    XImage* img = XGetImage(d, root, x0, y0, cw, ch, AllPlanes, ZPixmap);
    if (img) {
      unsigned long seen[16];
      int n = 0;
      for (int y = 0; y < ch && n < 12; y += 2)
        for (int x = 0; x < cw && n < 12; x += 2) {
          unsigned long p = XGetPixel(img, x, y);
          int i = 0;
          while (i < n && seen[i] != p) i++;
          if (i == n) seen[n++] = p;
        }
      XDestroyImage(img);
      if (n >= 12) {
        printf("%.3f\n", now() - start);
        if (argc > 2) {
          XImage* shot = XGetImage(d, root, 0, 0, w, h, AllPlanes, ZPixmap);
          FILE* f = shot ? fopen(argv[2], "wb") : NULL;
          if (f) {
            fprintf(f, "P6 %d %d 255\n", w, h);
            for (int y = 0; y < h; y++)
              for (int x = 0; x < w; x++) {
                unsigned long p = XGetPixel(shot, x, y);
                unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
                fwrite(rgb, 1, 3, f);
              }
            fclose(f);
          }
          if (shot) XDestroyImage(shot);
        }
        return 0;
      }
    }
    usleep(10000);
  }
  return 1;
}
