// A pointer for tests inside KWin on Wayland. A virtual KWin has no input device; its
// fake-input protocol adds one, which KWin offers only to a program whose desktop file names the
// protocol (the test writes that file for this program's path).
//
// Reads one command a line from standard input and answers each with one line once KWin has
// seen it (the same commands as the wlroots tests' pointer):
//   move X Y [WIDTH HEIGHT]  pointer to (X, Y) in KWin's global coordinates   -> "ok"
//   press BUTTON             press a button (Linux code: 272 left, 273 right)  -> "ok"
//   release BUTTON           release it                                      -> "ok"
// Prints "ready" once the device exists; ends at the end of its input.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

#include "kwin-fake-input-client-protocol.h"

struct state {
  struct org_kde_kwin_fake_input* input;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  struct state* state = data;
  // Absolute motion came with version 3.
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3) {
    state->input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3);
  }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static int fail(const char* what) {
  fprintf(stderr, "kde_pointer: %s\n", what);
  return 1;
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) return fail("cannot connect to the Wayland display");
  struct state state = {0};
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &state);
  if (wl_display_roundtrip(display) < 0) return fail("the compositor did not answer");
  if (state.input == NULL) {
    return fail("KWin offers no fake input to this program (is its desktop file known?)");
  }
  org_kde_kwin_fake_input_authenticate(state.input, "Velmora tests", "clicks in the panel");
  if (wl_display_roundtrip(display) < 0) return fail("KWin refused the device");
  printf("ready\n");

  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char command[16] = "";
    int x = 0, y = 0;
    unsigned button = 0;
    if (sscanf(line, "%15s", command) != 1) continue;
    if (strcmp(command, "move") == 0 && sscanf(line, "%*s %d %d", &x, &y) == 2) {
      org_kde_kwin_fake_input_pointer_motion_absolute(state.input, wl_fixed_from_int(x),
                                                      wl_fixed_from_int(y));
    } else if ((strcmp(command, "press") == 0 || strcmp(command, "release") == 0) &&
               sscanf(line, "%*s %u", &button) == 1) {
      uint32_t pressed = strcmp(command, "press") == 0 ? WL_POINTER_BUTTON_STATE_PRESSED
                                                       : WL_POINTER_BUTTON_STATE_RELEASED;
      org_kde_kwin_fake_input_button(state.input, button, pressed);
    } else {
      printf("error unknown command\n");
      continue;
    }
    if (wl_display_roundtrip(display) < 0) return fail("lost the compositor");
    printf("ok\n");
  }
  wl_display_disconnect(display);
  return 0;
}
