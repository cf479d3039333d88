#!/usr/bin/env bash
# Installs the Debian packages whose translations make the larger training corpus (corpus.py
# --sources all) and the held-out ordinary sentences (ordinary.py). The product does not need
# them; run this only on a machine that builds the corpus. Safe to run again.
set -euo pipefail

packages=(
  # dictionaries: German-English with example phrases, English-German, English-French
  trans-de-en dict-freedict-eng-deu dict-freedict-eng-fra
  # translated user guide, source of the held-out ordinary sentences (never trained on)
  gnome-user-docs
  # gettext catalogs: system tools and data
  iso-codes xkb-data gnupg-l10n e2fsprogs-l10n util-linux-locales tasksel-data debconf-i18n
  apt-utils gettext
  # gettext catalogs: GTK and GNOME desktop
  libgtk-3-common libgtk-4-common libgtk2.0-common gnome-control-center-data nautilus-data
  gedit-common evince-common totem-common rhythmbox-data gnome-shell-common evolution-common
  evolution-data-server-common gnome-settings-daemon-common mutter-common gnome-software-common
  gnome-terminal-data gnome-desktop3-data libgweather-4-common gsettings-desktop-schemas
  # gettext catalogs: Xfce desktop
  thunar-data xfce4-panel xfce4-session xfce4-settings mousepad ristretto xfdesktop4-data
  # gettext catalogs: desktop applications and games
  pidgin-data hexchat-common transmission-common gnucash-common poedit-common vlc-l10n gimp-data
  inkscape gramps gparted synaptic audacity-data zenity-common network-manager-gnome pavucontrol
  system-config-printer-common blueman file-roller eog baobab gnome-calculator meld
  gnome-disk-utility shotwell-common evolution-plugins libgnome-games-support-common aisleriot
  gnome-mahjongg quadrapassel
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
