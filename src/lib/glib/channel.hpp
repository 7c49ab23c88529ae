#pragma once

// The private channel between the tray process and the settings window's process: a
// peer-to-peer D-Bus connection over a socket pair that the tray process makes when it starts
// the settings process. Only these two processes hold an end, so nothing on the session bus
// can reach the page commands.
namespace velmora::channel {

// The settings process finds its end of the socket pair here.
inline constexpr int kSettingsFd = 3;

// Exported by the tray process: the page's commands.
inline constexpr const char* kTrayPath = "/org/velmora/Client/Tray";
inline constexpr const char* kTrayInterface = "org.velmora.Client.Tray";
// A refused command: the message is the text that the page shows.
inline constexpr const char* kRefusedError = "org.velmora.Client.Error.Refused";

// Exported by the settings process: the window.
inline constexpr const char* kSettingsPath = "/org/velmora/Client/Settings";
inline constexpr const char* kSettingsInterface = "org.velmora.Client.Settings";

inline constexpr const char kTrayIntrospection[] = R"xml(<node>
  <interface name="org.velmora.Client.Tray">
    <method name="Invoke">
      <arg name="command" type="s" direction="in"/>
      <arg name="arguments" type="s" direction="in"/>
      <arg name="reply" type="s" direction="out"/>
    </method>
  </interface>
</node>)xml";

inline constexpr const char kSettingsIntrospection[] = R"xml(<node>
  <interface name="org.velmora.Client.Settings">
    <method name="Show">
      <arg name="activation_token" type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

}  // namespace velmora::channel
