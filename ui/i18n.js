// Translation catalogue and page-language handling for the settings page.
// Loaded before the page script, which relies on TRANSLATIONS, currentLang,
// t, setLang, buildLangSelect, applyTranslations, hostPlaceholder and
// labelHostRows.

// The native shell installs `window.velmora` before any page script runs.
// The page also has to survive without it (opened in a plain browser while
// working on the layout), so every use below checks for it.
const VELMORA_BRIDGE = typeof window.velmora === 'object' && window.velmora !== null ? window.velmora : null;

function escapeAttr(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

// The download address is a build setting of the native program, handed over
// through the bridge, so it is never typed into the page. Clicks on this link
// are intercepted by the page script and opened in the system browser.
function downloadLink(word) {
  const href = VELMORA_BRIDGE && VELMORA_BRIDGE.downloadUrl ? VELMORA_BRIDGE.downloadUrl : '';
  return '<a href="' + escapeAttr(href) + '" target="_blank">' + word + '</a>';
}

// Insertion order is the order of the language selector and the order in
// which the system language is matched.
const TRANSLATIONS = {
  pl: {
    _name: 'Polski',
    subtitle: 'Klient DDNS dla Velmora',
    hosts_label: 'Hosty DDNS',
    add_host: '+ Dodaj hostname',
    login_label: 'Login',
    password_label: 'Hasło',
    interval_label: 'Interwał aktualizacji',
    interval_unit: 'minut',
    family_label: 'Rodzina adresów IP',
    family_auto: 'Automatycznie',
    family_ipv4: 'Tylko IPv4',
    family_ipv6: 'Tylko IPv6',
    family_both: 'IPv4 i IPv6',
    autostart_label: 'Uruchamiaj przy starcie systemu',
    btn_save: 'Zapisz ustawienia',
    btn_update: 'Aktualizuj teraz',
    host_placeholder: 'twojhost',
    username_placeholder: 'użytkownik',
    msg_fill_all: 'Dodaj co najmniej jeden hostname oraz wypełnij login i hasło.',
    msg_saved: 'Ustawienia zapisane.',
    msg_save_error: 'Błąd zapisu: ',
    msg_updating: 'Aktualizowanie...',
    msg_autostart_error: 'Błąd autostaru: ',
    msg_fatal_suffix: '\n\nAutomatyczne aktualizacje zatrzymane.\nPopraw dane i zapisz ustawienia.',
    msg_error_prefix: 'Błąd: ',
    msg_update_available: '⬆ Dostępna nowsza wersja: {ver} — ' + downloadLink('pobierz'),
    lang_label: 'Język',
    host_field_label: 'Nazwa hosta {n}',
    host_remove_label: 'Usuń nazwę hosta {n}',
  },
  en: {
    _name: 'English',
    subtitle: 'DDNS Client for Velmora',
    hosts_label: 'DDNS Hosts',
    add_host: '+ Add hostname',
    login_label: 'Login',
    password_label: 'Password',
    interval_label: 'Update interval',
    interval_unit: 'minutes',
    family_label: 'Address family',
    family_auto: 'Automatic',
    family_ipv4: 'IPv4 only',
    family_ipv6: 'IPv6 only',
    family_both: 'IPv4 and IPv6',
    autostart_label: 'Launch at login',
    btn_save: 'Save settings',
    btn_update: 'Update now',
    host_placeholder: 'yourhost',
    username_placeholder: 'username',
    msg_fill_all: 'Add at least one hostname and fill in login and password.',
    msg_saved: 'Settings saved.',
    msg_save_error: 'Save error: ',
    msg_updating: 'Updating...',
    msg_autostart_error: 'Autostart error: ',
    msg_fatal_suffix: '\n\nAutomatic updates stopped.\nFix your settings and save.',
    msg_error_prefix: 'Error: ',
    msg_update_available: '⬆ Newer version available: {ver} — ' + downloadLink('download'),
    lang_label: 'Language',
    host_field_label: 'Host name {n}',
    host_remove_label: 'Remove host name {n}',
  },
  de: {
    _name: 'Deutsch',
    subtitle: 'DDNS-Client für Velmora',
    hosts_label: 'DDNS-Hosts',
    add_host: '+ Hostname hinzufügen',
    login_label: 'Benutzername',
    password_label: 'Passwort',
    interval_label: 'Aktualisierungsintervall',
    interval_unit: 'Minuten',
    family_label: 'Adressfamilie',
    family_auto: 'Automatisch',
    family_ipv4: 'Nur IPv4',
    family_ipv6: 'Nur IPv6',
    family_both: 'IPv4 und IPv6',
    autostart_label: 'Beim Systemstart starten',
    btn_save: 'Einstellungen speichern',
    btn_update: 'Jetzt aktualisieren',
    host_placeholder: 'ihrhost',
    username_placeholder: 'Benutzername',
    msg_fill_all: 'Fügen Sie mindestens einen Hostnamen hinzu und geben Sie Login und Passwort ein.',
    msg_saved: 'Einstellungen gespeichert.',
    msg_save_error: 'Fehler beim Speichern: ',
    msg_updating: 'Wird aktualisiert...',
    msg_autostart_error: 'Autostart-Fehler: ',
    msg_fatal_suffix: '\n\nAutomatische Updates gestoppt.\nBitte Einstellungen korrigieren und speichern.',
    msg_error_prefix: 'Fehler: ',
    msg_update_available: '⬆ Neuere Version verfügbar: {ver} — ' + downloadLink('herunterladen'),
    lang_label: 'Sprache',
    host_field_label: 'Hostname {n}',
    host_remove_label: 'Hostname {n} entfernen',
  },
  fr: {
    _name: 'Français',
    subtitle: 'Client DDNS pour Velmora',
    hosts_label: 'Hôtes DDNS',
    add_host: '+ Ajouter un hostname',
    login_label: 'Identifiant',
    password_label: 'Mot de passe',
    interval_label: 'Intervalle de mise à jour',
    interval_unit: 'minutes',
    family_label: 'Famille d’adresses',
    family_auto: 'Automatique',
    family_ipv4: 'IPv4 uniquement',
    family_ipv6: 'IPv6 uniquement',
    family_both: 'IPv4 et IPv6',
    autostart_label: 'Lancer à la connexion',
    btn_save: 'Enregistrer',
    btn_update: 'Mettre à jour maintenant',
    host_placeholder: 'votrehost',
    username_placeholder: 'identifiant',
    msg_fill_all: 'Ajoutez au moins un hostname et remplissez le login et le mot de passe.',
    msg_saved: 'Paramètres enregistrés.',
    msg_save_error: 'Erreur de sauvegarde : ',
    msg_updating: 'Mise à jour en cours...',
    msg_autostart_error: 'Erreur de démarrage automatique : ',
    msg_fatal_suffix: '\n\nMises à jour automatiques arrêtées.\nCorrigez les paramètres et enregistrez.',
    msg_error_prefix: 'Erreur : ',
    msg_update_available: '⬆ Version plus récente disponible : {ver} — ' + downloadLink('télécharger'),
    lang_label: 'Langue',
    host_field_label: 'Nom d’hôte {n}',
    host_remove_label: 'Supprimer le nom d’hôte {n}',
  },
  es: {
    _name: 'Español',
    subtitle: 'Cliente DDNS para Velmora',
    hosts_label: 'Hosts DDNS',
    add_host: '+ Agregar hostname',
    login_label: 'Usuario',
    password_label: 'Contraseña',
    interval_label: 'Intervalo de actualización',
    interval_unit: 'minutos',
    family_label: 'Familia de direcciones',
    family_auto: 'Automática',
    family_ipv4: 'Solo IPv4',
    family_ipv6: 'Solo IPv6',
    family_both: 'IPv4 e IPv6',
    autostart_label: 'Iniciar al arrancar el sistema',
    btn_save: 'Guardar configuración',
    btn_update: 'Actualizar ahora',
    host_placeholder: 'tuhost',
    username_placeholder: 'usuario',
    msg_fill_all: 'Añade al menos un hostname e introduce el usuario y la contraseña.',
    msg_saved: 'Configuración guardada.',
    msg_save_error: 'Error al guardar: ',
    msg_updating: 'Actualizando...',
    msg_autostart_error: 'Error de inicio automático: ',
    msg_fatal_suffix: '\n\nActualizaciones automáticas detenidas.\nCorrige la configuración y guarda.',
    msg_error_prefix: 'Error: ',
    msg_update_available: '⬆ Versión más reciente disponible: {ver} — ' + downloadLink('descargar'),
    lang_label: 'Idioma',
    host_field_label: 'Nombre de host {n}',
    host_remove_label: 'Eliminar el nombre de host {n}',
  },
  it: {
    _name: 'Italiano',
    subtitle: 'Client DDNS per Velmora',
    hosts_label: 'Host DDNS',
    add_host: '+ Aggiungi hostname',
    login_label: 'Utente',
    password_label: 'Password',
    interval_label: 'Intervallo di aggiornamento',
    interval_unit: 'minuti',
    family_label: 'Famiglia di indirizzi',
    family_auto: 'Automatica',
    family_ipv4: 'Solo IPv4',
    family_ipv6: 'Solo IPv6',
    family_both: 'IPv4 e IPv6',
    autostart_label: "Avvia all'accesso",
    btn_save: 'Salva impostazioni',
    btn_update: 'Aggiorna ora',
    host_placeholder: 'tuohost',
    username_placeholder: 'utente',
    msg_fill_all: 'Aggiungi almeno un hostname e inserisci utente e password.',
    msg_saved: 'Impostazioni salvate.',
    msg_save_error: 'Errore di salvataggio: ',
    msg_updating: 'Aggiornamento in corso...',
    msg_autostart_error: 'Errore avvio automatico: ',
    msg_fatal_suffix: '\n\nAggiornamenti automatici interrotti.\nCorreggi le impostazioni e salva.',
    msg_error_prefix: 'Errore: ',
    msg_update_available: '⬆ Versione più recente disponibile: {ver} — ' + downloadLink('scarica'),
    lang_label: 'Lingua',
    host_field_label: 'Nome host {n}',
    host_remove_label: 'Rimuovi il nome host {n}',
  },
  nl: {
    _name: 'Nederlands',
    subtitle: 'DDNS-client voor Velmora',
    hosts_label: 'DDNS-hosts',
    add_host: '+ Hostname toevoegen',
    login_label: 'Gebruikersnaam',
    password_label: 'Wachtwoord',
    interval_label: 'Updateinterval',
    interval_unit: 'minuten',
    family_label: 'Adresfamilie',
    family_auto: 'Automatisch',
    family_ipv4: 'Alleen IPv4',
    family_ipv6: 'Alleen IPv6',
    family_both: 'IPv4 en IPv6',
    autostart_label: 'Starten bij aanmelden',
    btn_save: 'Instellingen opslaan',
    btn_update: 'Nu bijwerken',
    host_placeholder: 'uwhost',
    username_placeholder: 'gebruikersnaam',
    msg_fill_all: 'Voeg minimaal één hostname toe en vul gebruikersnaam en wachtwoord in.',
    msg_saved: 'Instellingen opgeslagen.',
    msg_save_error: 'Fout bij opslaan: ',
    msg_updating: 'Bijwerken...',
    msg_autostart_error: 'Fout bij automatisch starten: ',
    msg_fatal_suffix: '\n\nAutomatische updates gestopt.\nCorrigeer de instellingen en sla op.',
    msg_error_prefix: 'Fout: ',
    msg_update_available: '⬆ Nieuwere versie beschikbaar: {ver} — ' + downloadLink('downloaden'),
    lang_label: 'Taal',
    host_field_label: 'Hostnaam {n}',
    host_remove_label: 'Hostnaam {n} verwijderen',
  },
  ro: {
    _name: 'Română',
    subtitle: 'Client DDNS pentru Velmora',
    hosts_label: 'Hosturi DDNS',
    add_host: '+ Adaugă hostname',
    login_label: 'Utilizator',
    password_label: 'Parolă',
    interval_label: 'Interval actualizare',
    interval_unit: 'minute',
    family_label: 'Familie de adrese',
    family_auto: 'Automat',
    family_ipv4: 'Doar IPv4',
    family_ipv6: 'Doar IPv6',
    family_both: 'IPv4 și IPv6',
    autostart_label: 'Pornire la autentificare',
    btn_save: 'Salvează setările',
    btn_update: 'Actualizează acum',
    host_placeholder: 'hostultau',
    username_placeholder: 'utilizator',
    msg_fill_all: 'Adaugă cel puțin un hostname și completează utilizatorul și parola.',
    msg_saved: 'Setări salvate.',
    msg_save_error: 'Eroare la salvare: ',
    msg_updating: 'Se actualizează...',
    msg_autostart_error: 'Eroare pornire automată: ',
    msg_fatal_suffix: '\n\nActualizările automate au fost oprite.\nCorectează setările și salvează.',
    msg_error_prefix: 'Eroare: ',
    msg_update_available: '⬆ Versiune mai nouă disponibilă: {ver} — ' + downloadLink('descarcă'),
    lang_label: 'Limbă',
    host_field_label: 'Nume gazdă {n}',
    host_remove_label: 'Elimină numele gazdei {n}',
  },
  ru: {
    _name: 'Русский',
    subtitle: 'DDNS-клиент для Velmora',
    hosts_label: 'DDNS-хосты',
    add_host: '+ Добавить hostname',
    login_label: 'Логин',
    password_label: 'Пароль',
    interval_label: 'Интервал обновления',
    interval_unit: 'минут',
    family_label: 'Семейство адресов',
    family_auto: 'Автоматически',
    family_ipv4: 'Только IPv4',
    family_ipv6: 'Только IPv6',
    family_both: 'IPv4 и IPv6',
    autostart_label: 'Запускать при входе в систему',
    btn_save: 'Сохранить настройки',
    btn_update: 'Обновить сейчас',
    host_placeholder: 'вашхост',
    username_placeholder: 'логин',
    msg_fill_all: 'Добавьте хотя бы один hostname и заполните логин и пароль.',
    msg_saved: 'Настройки сохранены.',
    msg_save_error: 'Ошибка сохранения: ',
    msg_updating: 'Обновление...',
    msg_autostart_error: 'Ошибка автозапуска: ',
    msg_fatal_suffix: '\n\nАвтоматические обновления остановлены.\nИсправьте настройки и сохраните.',
    msg_error_prefix: 'Ошибка: ',
    msg_update_available: '⬆ Доступна более новая версия: {ver} — ' + downloadLink('скачать'),
    lang_label: 'Язык',
    host_field_label: 'Имя хоста {n}',
    host_remove_label: 'Удалить имя хоста {n}',
  },
  tr: {
    _name: 'Türkçe',
    subtitle: 'Velmora için DDNS İstemcisi',
    hosts_label: 'DDNS Sunucuları',
    add_host: '+ Hostname ekle',
    login_label: 'Kullanıcı Adı',
    password_label: 'Şifre',
    interval_label: 'Güncelleme aralığı',
    interval_unit: 'dakika',
    family_label: 'Adres ailesi',
    family_auto: 'Otomatik',
    family_ipv4: 'Yalnızca IPv4',
    family_ipv6: 'Yalnızca IPv6',
    family_both: 'IPv4 ve IPv6',
    autostart_label: 'Oturum açıldığında başlat',
    btn_save: 'Ayarları kaydet',
    btn_update: 'Şimdi güncelle',
    host_placeholder: 'hostunuz',
    username_placeholder: 'kullanıcı adı',
    msg_fill_all: 'En az bir hostname ekleyin, kullanıcı adı ve şifre girin.',
    msg_saved: 'Ayarlar kaydedildi.',
    msg_save_error: 'Kaydetme hatası: ',
    msg_updating: 'Güncelleniyor...',
    msg_autostart_error: 'Otomatik başlatma hatası: ',
    msg_fatal_suffix: '\n\nOtomatik güncellemeler durduruldu.\nAyarları düzeltin ve kaydedin.',
    msg_error_prefix: 'Hata: ',
    msg_update_available: '⬆ Daha yeni sürüm mevcut: {ver} — ' + downloadLink('indir'),
    lang_label: 'Dil',
    host_field_label: 'Sunucu adı {n}',
    host_remove_label: '{n}. sunucu adını kaldır',
  },
  uk: {
    _name: 'Українська',
    subtitle: 'DDNS-клієнт для Velmora',
    hosts_label: 'DDNS-хости',
    add_host: '+ Додати hostname',
    login_label: 'Логін',
    password_label: 'Пароль',
    interval_label: 'Інтервал оновлення',
    interval_unit: 'хвилин',
    family_label: 'Сімейство адрес',
    family_auto: 'Автоматично',
    family_ipv4: 'Лише IPv4',
    family_ipv6: 'Лише IPv6',
    family_both: 'IPv4 та IPv6',
    autostart_label: 'Запускати при вході в систему',
    btn_save: 'Зберегти налаштування',
    btn_update: 'Оновити зараз',
    host_placeholder: 'вашхост',
    username_placeholder: 'логін',
    msg_fill_all: 'Додайте хоча б один hostname та заповніть логін і пароль.',
    msg_saved: 'Налаштування збережено.',
    msg_save_error: 'Помилка збереження: ',
    msg_updating: 'Оновлення...',
    msg_autostart_error: 'Помилка автозапуску: ',
    msg_fatal_suffix: '\n\nАвтоматичні оновлення зупинено.\nВиправте налаштування та збережіть.',
    msg_error_prefix: 'Помилка: ',
    msg_update_available: '⬆ Доступна новіша версія: {ver} — ' + downloadLink('завантажити'),
    lang_label: 'Мова',
    host_field_label: 'Ім’я хоста {n}',
    host_remove_label: 'Видалити ім’я хоста {n}',
  },
  pt: {
    _name: 'Português',
    subtitle: 'Cliente DDNS para Velmora',
    hosts_label: 'Hosts DDNS',
    add_host: '+ Adicionar hostname',
    login_label: 'Utilizador',
    password_label: 'Palavra-passe',
    interval_label: 'Intervalo de atualização',
    interval_unit: 'minutos',
    family_label: 'Família de endereços',
    family_auto: 'Automática',
    family_ipv4: 'Apenas IPv4',
    family_ipv6: 'Apenas IPv6',
    family_both: 'IPv4 e IPv6',
    autostart_label: 'Iniciar ao entrar no sistema',
    btn_save: 'Guardar definições',
    btn_update: 'Atualizar agora',
    host_placeholder: 'oseuhost',
    username_placeholder: 'utilizador',
    msg_fill_all: 'Adicione pelo menos um hostname e preencha o utilizador e a palavra-passe.',
    msg_saved: 'Definições guardadas.',
    msg_save_error: 'Erro ao guardar: ',
    msg_updating: 'A atualizar...',
    msg_autostart_error: 'Erro de arranque automático: ',
    msg_fatal_suffix: '\n\nAtualizações automáticas interrompidas.\nCorrija as definições e guarde.',
    msg_error_prefix: 'Erro: ',
    msg_update_available: '⬆ Versão mais recente disponível: {ver} — ' + downloadLink('transferir'),
    lang_label: 'Idioma',
    host_field_label: 'Nome do anfitrião {n}',
    host_remove_label: 'Remover o nome do anfitrião {n}',
  },
};

const FALLBACK_LANG = 'en';
const LANG_STORAGE_KEY = 'lang';

function readStoredLang() {
  try {
    return window.localStorage.getItem(LANG_STORAGE_KEY) || '';
  } catch {
    // Storage can be unavailable (disabled or private data); the system
    // language then decides.
    return '';
  }
}

function storeLang(lang) {
  try {
    window.localStorage.setItem(LANG_STORAGE_KEY, lang);
  } catch {
    // Not fatal: the settings record also carries the language.
  }
}

function systemLang() {
  const tag = String(navigator.language || '');
  // Deliberately a plain prefix test: "pt-BR" and "pt_BR" both give "pt".
  for (const code of Object.keys(TRANSLATIONS)) {
    if (tag.startsWith(code)) return code;
  }
  return '';
}

// A stored code is kept even without a table of its own: it still wins over
// the system language, and t() falls back to English for it.
let currentLang = readStoredLang() || systemLang() || FALLBACK_LANG;

function t(key) {
  const table = Object.prototype.hasOwnProperty.call(TRANSLATIONS, currentLang)
    ? TRANSLATIONS[currentLang]
    : TRANSLATIONS[FALLBACK_LANG];
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : '';
  return text ? text : key;
}

// The catalogue holds only the local part; the domain is a build setting.
function hostPlaceholder() {
  const domain = VELMORA_BRIDGE && VELMORA_BRIDGE.serviceDomain ? String(VELMORA_BRIDGE.serviceDomain) : '';
  return domain ? t('host_placeholder') + '.' + domain : t('host_placeholder');
}

// Every host field looks alike, so a screen reader tells them apart by position; numbered
// afresh whenever a row comes or goes.
function labelHostRows() {
  const rows = document.querySelectorAll('#host-list .host-row');
  rows.forEach((row, i) => {
    const n = String(i + 1);
    const input = row.querySelector('.host-input');
    const remove = row.querySelector('.btn-remove');
    if (input) input.setAttribute('aria-label', t('host_field_label').replace('{n}', n));
    if (remove) remove.setAttribute('aria-label', t('host_remove_label').replace('{n}', n));
  });
}

function applyTranslations() {
  for (const el of document.querySelectorAll('[data-i18n]')) {
    el.textContent = t(el.getAttribute('data-i18n'));
  }
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.getAttribute('data-i18n-placeholder'));
  }
  for (const el of document.querySelectorAll('[data-i18n-aria-label]')) {
    el.setAttribute('aria-label', t(el.getAttribute('data-i18n-aria-label')));
  }
  for (const el of document.querySelectorAll('.host-input')) {
    el.placeholder = hostPlaceholder();
  }
  labelHostRows();
  // Screen readers pick their voice by it; a code without a table reads English.
  document.documentElement.lang = Object.prototype.hasOwnProperty.call(TRANSLATIONS, currentLang)
    ? currentLang
    : FALLBACK_LANG;
  const select = document.getElementById('lang-select');
  // A code without a table matches no option and leaves nothing selected.
  if (select) select.value = currentLang;
}

function setLang(lang, syncTray = true) {
  currentLang = lang;
  storeLang(lang);
  applyTranslations();
  if (syncTray && VELMORA_BRIDGE && typeof VELMORA_BRIDGE.invoke === 'function') {
    // The tray follows on a best-effort basis; the page has already switched.
    try {
      Promise.resolve(VELMORA_BRIDGE.invoke('set_tray_lang', { lang: lang })).catch(() => {});
    } catch {
      // Ignored for the same reason.
    }
  }
}

function buildLangSelect() {
  const select = document.getElementById('lang-select');
  if (!select) return;
  select.replaceChildren();
  for (const [code, table] of Object.entries(TRANSLATIONS)) {
    const option = document.createElement('option');
    option.value = code;
    option.textContent = table._name;
    select.appendChild(option);
  }
  select.value = currentLang;
  select.addEventListener('change', () => setLang(select.value, true));
}
