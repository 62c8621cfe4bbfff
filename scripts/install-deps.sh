#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and benchmark Tessaline.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git
  zlib1g-dev libssl-dev libisal-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-multimedia-dev libgl-dev libxkbcommon-dev fonts-dejavu-core
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth imagemagick hyperfine pigz isal par2 help2man man-db chromium
  appstream desktop-file-utils shared-mime-info
  clang libclang-rt-14-dev clang-format clang-tidy
  mencoder mplayer mjpegtools dvgrab
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav
)
# Nothing to do when every package is installed already.
missing=0
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then missing=1; break; fi
done
if [ "$missing" = 0 ]; then exit 0; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
