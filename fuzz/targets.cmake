# The libFuzzer targets: fuzz/<name>.cpp builds fuzz_<name>, seeded from fuzz/corpus/<name>/.
set(VELMORA_FUZZ_TARGETS reply settings commands version utf8 desktop_entry root_lookup
    service_line)
