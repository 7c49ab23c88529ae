/*
 * Turns the start and the outcome of an update pass into the tray's picture and tooltip, and a
 * language code into menu labels. When a pass ends, tray_view picks one of three outcomes in
 * order: a stop, a newer release, or the plain summary built by summary_status and format_tooltip.
 * The functions keep no state, so the same input gives the same texts.
 */
#include "core/tray_texts.hpp"

#include <algorithm>
#include <array>

namespace velmora {
namespace {

// Holds views only, so a row must be built from text that outlives it, as the literals below do.
struct LabelRow {
  std::string_view code;
  std::string_view settings;
  std::string_view update;
  std::string_view quit;
};

constexpr std::array kLabelRows{
    LabelRow{"pl", "Ustawienia", "Aktualizuj teraz", "Zakończ"},
    LabelRow{"de", "Einstellungen", "Jetzt aktualisieren", "Beenden"},
    LabelRow{"fr", "Paramètres", "Mettre à jour", "Quitter"},
    LabelRow{"es", "Configuración", "Actualizar ahora", "Salir"},
    LabelRow{"it", "Impostazioni", "Aggiorna ora", "Esci"},
    LabelRow{"nl", "Instellingen", "Nu bijwerken", "Afsluiten"},
    LabelRow{"ro", "Setări", "Actualizează acum", "Ieșire"},
    LabelRow{"ru", "Настройки", "Обновить сейчас", "Выход"},
    LabelRow{"tr", "Ayarlar", "Şimdi güncelle", "Çıkış"},
    LabelRow{"uk", "Налаштування", "Оновити зараз", "Вихід"},
    LabelRow{"pt", "Definições", "Atualizar agora", "Sair"},
};
// Stands outside kLabelRows because it is the fallback; "en" itself reaches it by matching no row.
constexpr LabelRow kEnglish{"en", "Settings", "Update now", "Quit"};

}  // namespace

TrayStatus summary_status(const std::vector<HostResult>& results) {
  const auto ok =
      std::count_if(results.begin(), results.end(), [](const HostResult& r) { return r.ok; });
  // Must come before the comparison below: with no results both counts are 0, which would
  // otherwise pass for Green.
  if (ok == 0) return TrayStatus::Red;
  return static_cast<std::size_t>(ok) == results.size() ? TrayStatus::Green : TrayStatus::Amber;
}

std::string format_tooltip(const std::vector<HostResult>& results) {
  if (results.empty()) return "Velmora: brak hostow";
  // A single result shows its own message instead of a count.
  if (results.size() == 1) return "Velmora: " + results.front().message.str();
  const auto ok =
      std::count_if(results.begin(), results.end(), [](const HostResult& r) { return r.ok; });
  std::string text =
      "Velmora: " + std::to_string(ok) + "/" + std::to_string(results.size()) + " OK";
  // With 2 of 3 hosts updated the text is "Velmora: 2/3 OK (blad)".
  if (static_cast<std::size_t>(ok) != results.size()) text += " (blad)";
  return text;
}

std::string fatal_tooltip(std::string_view description) {
  return "Velmora: " + std::string(description) + " — popraw ustawienia";
}

std::string newer_release_tooltip(std::string_view version, std::string_view summary) {
  return "Dostępna nowsza wersja " + std::string(version) + " — " + std::string(summary);
}

TrayView tray_view_began(PassKind kind) {
  // No tooltip means that the shown one is left as it is.
  if (kind == PassKind::TrayMenu) return {TrayStatus::Amber, std::nullopt};
  return {TrayStatus::Amber, std::string(kTooltipUpdating)};
}

TrayView tray_view(const PassEnd& end) {
  const std::vector<HostResult>& results = end.report.results;
  // Looked at first, so that a stop is shown even if a newer release is also set.
  if (end.stopped) {
    const HostResult* fatal = end.report.first_fatal();
    // first_fatal may give null, in which case the description is looked up with an empty code.
    const std::string code = fatal ? reply_code(fatal->message) : std::string();
    return {TrayStatus::Red, fatal_tooltip(fatal_description(code))};
  }
  // The picture for a newer release replaces the summary's colour, so a failed host then shows
  // only in the tooltip, which still carries the summary.
  if (end.newer_release) {
    return {TrayStatus::NewerRelease,
            newer_release_tooltip(*end.newer_release, format_tooltip(results))};
  }
  return {summary_status(results), format_tooltip(results)};
}

TrayLabels tray_labels(std::string_view lang) {
  const auto* row = std::find_if(kLabelRows.begin(), kLabelRows.end(),
                                 [&](const LabelRow& r) { return r.code == lang; });
  const LabelRow& chosen = row == kLabelRows.end() ? kEnglish : *row;
  return {std::string(chosen.settings), std::string(chosen.update), std::string(chosen.quit)};
}

// The result refers into labels, so labels must outlive its use; do not pass a temporary and keep
// the reference.
const std::string& menu_label(const TrayLabels& labels, MenuItem item) {
  switch (item) {
    case MenuItem::Settings:
      return labels.settings;
    case MenuItem::Update:
      return labels.update;
    // Quit leaves the switch, so the return below also covers a value outside the enum.
    case MenuItem::Quit:
      break;
  }
  return labels.quit;
}

// These ids are matched by code, so they must stay distinct and must not be translated.
std::string_view menu_item_id(MenuItem item) {
  switch (item) {
    case MenuItem::Settings:
      return "settings";
    case MenuItem::Update:
      return "update";
    case MenuItem::Quit:
      break;
  }
  return "quit";
}

}  // namespace velmora
