/*
 * Starts the settings program with two switches that preprocessor macros fix at compile time.
 */
#include "gtk/run_settings.hpp"

int main(int argc, char** argv) {
  velmora::gtk::run_settings(argc, argv,
                             {.automation = VELMORA_SETTINGS_AUTOMATION,
                              .test_overrides = VELMORA_SETTINGS_TEST_OVERRIDES});
}
