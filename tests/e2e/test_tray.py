"""The tray icon's pictures, tooltips and menu through a full update cycle of the real
program against the HTTPS stand-in."""
from velmora_e2e import EndToEnd, main, pump, wait_until

FATAL_TOOLTIP = "Velmora: bledne dane logowania \u2014 popraw ustawienia"
# A short minute lets the scheduler run several cycles within a test.
SHORT_MINUTE = {"VELMORA_TEST_MINUTE_MS": "400"}


class Tray(EndToEnd):
    def test_a_fatal_reply_turns_red_and_suspends_updates(self):
        self.home.write_settings(["a.velmora.test"], interval=1)
        self.stand_in.update_reply = "badauth"
        program, item = self.start_with_item(**SHORT_MINUTE)
        self.stand_in.wait_for_updates(1)
        wait_until(lambda: item.picture() == "red", 10, "the red picture")
        wait_until(lambda: item.tooltip() == FATAL_TOOLTIP, 10, "the fatal tooltip")
        pump(3)  # more than seven of the shortened intervals
        self.assertEqual(len(self.stand_in.updates()), 1, "no request after a fatal reply")

    def test_ordinary_replies_repeat_every_interval(self):
        # The counterpart of the fatal case: with the same short minute, cycles do repeat.
        self.home.write_settings(["a.velmora.test"], interval=1)
        self.stand_in.update_reply = "nochg 203.0.113.7"
        program, item = self.start_with_item(**SHORT_MINUTE)
        self.stand_in.wait_for_updates(3, timeout=15)
        wait_until(lambda: item.tooltip() == "Velmora: nochg 203.0.113.7", 10, "the tooltip")
        self.assertEqual(item.picture(), "green")

    def test_partial_and_failed_results(self):
        cases = [
            # reply, picture, tooltip
            ("good 203.0.113.7\nnohost", "amber", "Velmora: 1/2 OK (blad)"),
            ("nohost\nnohost", "red", "Velmora: 0/2 OK (blad)"),
        ]
        self.home.write_settings(["a.velmora.test", "b.velmora.test"])
        for reply, picture, tooltip in cases:
            with self.subTest(reply):
                self.stand_in.update_reply = reply
                program, item = self.start_with_item()
                wait_until(lambda: item.tooltip() == tooltip, 15, f"tooltip {tooltip!r}")
                self.assertEqual(item.picture(), picture)
                program.stop()

    def test_menu_labels_follow_the_language(self):
        cases = [
            ("de", ["Einstellungen", "Jetzt aktualisieren", "Beenden"]),
            ("uk", ["Налаштування", "Оновити зараз", "Вихід"]),
            ("ro", ["Setări", "Actualizează acum", "Ieșire"]),
            ("pl", ["Ustawienia", "Aktualizuj teraz", "Zakończ"]),
            ("PL", ["Settings", "Update now", "Quit"]),
            ("pt-BR", ["Settings", "Update now", "Quit"]),
            ("", ["Settings", "Update now", "Quit"]),
        ]
        for lang, labels in cases:
            with self.subTest(lang=lang):
                self.home.write_settings([], lang=lang)
                program, item = self.start_with_item()
                menu = item.menu()
                self.assertEqual([i for _, i, _ in menu], ["settings", "update", "quit"])
                self.assertEqual([label for _, _, label in menu], labels)
                program.stop()

    def test_the_update_item_runs_a_cycle(self):
        self.home.write_settings(["a.velmora.test"], lang="fr")
        self.stand_in.update_reply = "good 203.0.113.7"
        program, item = self.start_with_item()
        self.stand_in.wait_for_updates(1)
        wait_until(lambda: item.picture() == "green", 10, "the green picture")

        self.stand_in.gate.clear()
        self.stand_in.update_reply = "good 203.0.113.8"
        item.click("update")
        second = self.stand_in.wait_for_updates(2)[1]
        self.assertEqual(second.query, {"hostname": ["a.velmora.test"]})
        wait_until(lambda: item.picture() == "amber", 10, "the amber picture")
        self.stand_in.gate.set()
        wait_until(lambda: item.tooltip() == "Velmora: good 203.0.113.8", 10, "the new tooltip")
        self.assertEqual(item.picture(), "green")

        item.click("update")
        item.click("update")
        self.stand_in.wait_for_updates(4)  # each choice runs a cycle of its own

    def test_a_newer_release_shows_the_arrow_picture(self):
        self.home.write_settings(["a.velmora.test"], interval=1)
        self.stand_in.manifest = '{"version": "9.1.0"}'
        program, item = self.start_with_item(**SHORT_MINUTE)
        tooltip = "Dostępna nowsza wersja 9.1.0 \u2014 Velmora: good 203.0.113.7"
        wait_until(lambda: item.tooltip() == tooltip, 15, "the newer-release tooltip")
        self.assertEqual(item.picture(), "newer")


if __name__ == "__main__":
    main()
