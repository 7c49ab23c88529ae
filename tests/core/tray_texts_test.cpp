/*
 * Pins the exact tray wording and status colour produced from host results, and the menu labels
 * chosen by language code. Both tests walk a table of cases with non-fatal checks, so one bad row
 * does not hide the rest. Tooltip and status are computed separately from the same results and
 * must agree.
 */
#include "core/tray_texts.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The third field stays false in both helpers; the "badauth" row sets it and is therefore written
// out in full.
HostResult ok(std::string message = "good") {
  return {"h", true, false, std::move(message)};
}
HostResult bad(std::string message = "nohost") {
  return {"h", false, false, std::move(message)};
}

TEST(Tooltip, SummarisesResults) {
  struct Case {
    std::vector<HostResult> results;
    const char* tooltip;
    TrayStatus status;
  };
  // A lone result shows its own message, while several show a count: ok, bad, ok gives 2/3 and
  // Amber. An empty list is Red with its own text, not 0/0.
  const Case cases[] = {
      {{}, "Velmora: brak hostow", TrayStatus::Red},
      {{bad("brak odpowiedzi")}, "Velmora: brak odpowiedzi", TrayStatus::Red},
      {{ok("nochg 1.2.3.4")}, "Velmora: nochg 1.2.3.4", TrayStatus::Green},
      {{{"h", false, true, "badauth"}}, "Velmora: badauth", TrayStatus::Red},
      {{ok(), ok(), ok()}, "Velmora: 3/3 OK", TrayStatus::Green},
      {{ok(), bad(), ok()}, "Velmora: 2/3 OK (blad)", TrayStatus::Amber},
      {{bad(), bad()}, "Velmora: 0/2 OK (blad)", TrayStatus::Red},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_tooltip(c.results), c.tooltip);
    EXPECT_EQ(summary_status(c.results), c.status) << c.tooltip;
  }
  EXPECT_EQ(fatal_tooltip("bledne dane logowania"),
            "Velmora: bledne dane logowania \u2014 popraw ustawienia");
  // The finished tooltip is passed in and kept whole after the dash.
  EXPECT_EQ(newer_release_tooltip("2.1.0", format_tooltip({ok(), ok()})),
            "Dost\u0119pna nowsza wersja 2.1.0 \u2014 Velmora: 2/2 OK");
}

TEST(TrayLabels, ExactCodesGetTheirLabelsOthersEnglish) {
  struct Case {
    const char* lang;
    TrayLabels labels;
  };
  const TrayLabels english{"Settings", "Update now", "Quit"};
  // Matching is case-sensitive and keeps the region: "PL" and "pt-BR" get English although "pl"
  // and "pt" have labels.
  const Case cases[] = {
      {"pl", {"Ustawienia", "Aktualizuj teraz", "Zakończ"}},
      {"de", {"Einstellungen", "Jetzt aktualisieren", "Beenden"}},
      {"fr", {"Paramètres", "Mettre à jour", "Quitter"}},
      {"es", {"Configuración", "Actualizar ahora", "Salir"}},
      {"it", {"Impostazioni", "Aggiorna ora", "Esci"}},
      {"nl", {"Instellingen", "Nu bijwerken", "Afsluiten"}},
      {"ro", {"Set\u0103ri", "Actualizeaz\u0103 acum", "Ie\u0219ire"}},
      {"ru", {"Настройки", "Обновить сейчас", "Выход"}},
      {"tr", {"Ayarlar", "\u015Eimdi g\u00FCncelle", "\u00C7\u0131k\u0131\u015F"}},
      {"uk", {"Налаштування", "Оновити зараз", "Вихід"}},
      {"pt", {"Definições", "Atualizar agora", "Sair"}},
      {"en", english},
      {"", english},
      {"EN", english},
      {"PL", english},
      {"pt-BR", english},
      {"zz", english},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_labels(c.lang), c.labels) << c.lang;
}

}  // namespace
}  // namespace velmora
