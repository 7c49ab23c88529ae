// A pointer device and an activation-token source for tests under a wlroots compositor. A
// headless compositor has no input device, so clicks in a panel need one that a client makes;
// tokens stand in for what a launcher asks the compositor for before it starts a program.
//
// Reads one command a line from standard input and answers each with one line once the
// compositor has seen it:
//   move X Y WIDTH HEIGHT   pointer to (X, Y) of a WIDTH x HEIGHT layout   -> "ok"
//   press BUTTON            press a button (Linux code: 272 left, 273 right) -> "ok"
//   release BUTTON          release it                                     -> "ok"
//   token [APP_ID]          a new xdg-activation token                     -> "token TEXT"
// The device lives as long as the program; it ends at the end of its input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

struct state {
  struct wl_seat* seat;
  struct zwlr_virtual_pointer_manager_v1* pointer_manager;
  struct xdg_activation_v1* activation;
  char* token;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  (void)version;
  struct state* state = data;
  if (strcmp(interface, wl_seat_interface.name) == 0 && state->seat == NULL) {
    state->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    state->pointer_manager =
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  } else if (strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    state->activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
  }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void on_token_done(void* data, struct xdg_activation_token_v1* token, const char* text) {
  (void)token;
  struct state* state = data;
  free(state->token);
  state->token = strdup(text);
}

static const struct xdg_activation_token_v1_listener token_listener = {on_token_done};

static uint32_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint32_t)(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

static int fail(const char* what) {
  fprintf(stderr, "desktop_pointer: %s\n", what);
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
  if (state.seat == NULL || state.pointer_manager == NULL) {
    return fail("the compositor offers no seat or no virtual pointers");
  }
  struct zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(state.pointer_manager, state.seat);
  if (wl_display_roundtrip(display) < 0) return fail("the compositor refused the pointer");
  printf("ready\n");

  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char command[16] = "";
    char argument[128] = "";
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (sscanf(line, "%15s", command) != 1) continue;
    if (strcmp(command, "move") == 0 && sscanf(line, "%*s %u %u %u %u", &a, &b, &c, &d) == 4) {
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), a, b, c, d);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if ((strcmp(command, "press") == 0 || strcmp(command, "release") == 0) &&
               sscanf(line, "%*s %u", &a) == 1) {
      uint32_t pressed = strcmp(command, "press") == 0 ? WL_POINTER_BUTTON_STATE_PRESSED
                                                       : WL_POINTER_BUTTON_STATE_RELEASED;
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), a, pressed);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (strcmp(command, "token") == 0) {
      if (state.activation == NULL) {
        printf("error no xdg-activation\n");
        continue;
      }
      struct xdg_activation_token_v1* token =
          xdg_activation_v1_get_activation_token(state.activation);
      xdg_activation_token_v1_add_listener(token, &token_listener, &state);
      if (sscanf(line, "%*s %127s", argument) == 1) {
        xdg_activation_token_v1_set_app_id(token, argument);
      }
      xdg_activation_token_v1_commit(token);
      while (state.token == NULL) {
        if (wl_display_dispatch(display) < 0) return fail("lost the compositor");
      }
      printf("token %s\n", state.token);
      free(state.token);
      state.token = NULL;
      xdg_activation_token_v1_destroy(token);
      continue;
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
