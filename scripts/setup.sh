#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent; run as root (or with sudo available) on a fresh machine.
#   scripts/setup.sh --fuzz       also the compiler and libFuzzer scripts/fuzz.sh builds with
#   scripts/setup.sh --coverage   also the compiler and the profile tools of scripts/clang-coverage.sh
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git lld
  # libboost1.81-dev also holds Boost.Multiprecision (header-only), whose
  # integers carry host-sim's exact decimals: Debian 12 has no libmpdec-dev.
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libboost-thread1.81-dev libboost-filesystem1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  libspdlog-dev libfmt-dev libcli11-dev libpugixml-dev libtomlplusplus-dev libarchive-dev zstd
  libbrotli-dev libfuse3-dev fuse3 libsqlite3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  diffutils libre2-dev ccache
  # setfacl: the test job lets the ordinary test account pass the folders
  # above a clone that only root may enter.
  acl
  zlib1g-dev zip unzip p7zip-full python3 curl
  # The debug pipe's tests validate DAP messages against the protocol's schema.
  python3-jsonschema
  # The desktop's web-view shell: GTK 3 windows with WebKitGTK 4.1 web views
  # (the 4.1 API over libsoup 3, whose script message handlers answer). Its
  # tests run them on an X server and a session bus of their own (Xvfb,
  # xauth for xvfb-run, dbus-daemon and dbus-run-session) and press and move
  # the pointer as a user does (xdotool: real input through XTest, which
  # Debian's GDK does not link).
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus xdotool
  # desktop-file-validate: the tests check the installed desktop entry and the
  # autostart entry as the menus and session managers read them.
  desktop-file-utils
  # xprop: the install test reads the installed program's window icon.
  x11-utils
  # gio launch: the SDK's launcher tests start a desktop entry as GLib does.
  libglib2.0-bin
  # The tray's tests: a stand-in status-notifier host in Python over D-Bus;
  # librsvg2-common: gdk-pixbuf's SVG reader, which draws the tray's icon.
  python3-dbus python3-gi librsvg2-common
  # The desktop's WebDriver tests and journeys: WebKitGTK's own W3C WebDriver
  # (WebKitWebDriver), which starts the program and drives its real web views
  # (the client is the tests' own).
  webkit2gtk-driver
  # The file manager's context-menu extension of the drive: Nautilus 43's
  # extension API (a module Nautilus loads, a menu provider).
  libnautilus-extension-dev
  # The drive's file-system checks: random operations compared with a local
  # folder (hypothesis), verified writes (fio), copies in and out (rsync),
  # and file stressors (stress-ng: hdd with its read-back verification,
  # rename, dentry, seek, readahead, dir, fallocate).
  python3-hypothesis fio rsync stress-ng
  # Load suites that check their own results on the drive: dbench (a client
  # load whose every status is checked), bonnie++ (file creation, stat and
  # deletion) and postmark (small-file transactions).
  dbench bonnie++ postmark
  # The drive's benchmark beside sshfs, the network file system a user would
  # otherwise pick: sshfs over an sshd the benchmark starts on loopback with
  # keys made for the run.
  sshfs openssh-server
  # The SQL language server's stock-editor test: Debian's neovim, its
  # built-in LSP client started on socat over the language-server pipe.
  neovim socat
  # The terminal client's tests run vostrel in a private tmux server, as a
  # user's terminal does.
  tmux
  # The terminal client's tests read vostrel's raw output again with an
  # independent terminal emulator (pyte).
  python3-pyte
  # A window manager on the desktop tests' X server (openbox): maximising,
  # minimising and the focus moving between windows are its work.
  openbox
)
if [[ ${1:-} == --fuzz ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
elif [[ ${1:-} == --coverage ]]; then
  # llvm-19 holds llvm-profdata-19 and llvm-cov-19, which read clang 19's
  # profiles (the llvm 14 tools of Debian's default do not).
  packages+=(clang-19 libclang-rt-19-dev llvm-19)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's chromium for the browser check of the environment manager's origin
# rules. Optional: without it that test skips.
if ! command -v chromium >/dev/null 2>&1; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends chromium >/dev/null 2>&1 ||
    echo "setup: warning: chromium could not be installed; the browser check will skip" >&2
fi
# Its WebDriver (chromedriver): the workbench's layout and keyboard check
# drives the built page in headless Chromium. Optional: without it that check
# skips.
if ! command -v chromedriver >/dev/null 2>&1; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends chromium-driver >/dev/null 2>&1 ||
    echo "setup: warning: chromium-driver could not be installed; the workbench's Chromium check will skip" >&2
fi

# The tests' outside tools from the npm registry (tools/node/package.json): the
# MCP JavaScript client SDK, Ajv, the JSON Patch test suite and the VS Code
# project's language-server client libraries (the SQL language server's
# end-to-end test speaks through them), and ws (the environment manager's
# WebSocket tests), node-semver (the reference of the application packages'
# version requirements). Optional: when
# node, npm or the registry is missing the setup goes on and those tests skip.
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends nodejs npm >/dev/null 2>&1 ||
    echo "setup: warning: nodejs/npm could not be installed; the tests that need them will skip" >&2
fi
if command -v npm >/dev/null 2>&1; then
  if [[ ! -d "$root/tools/node/node_modules/@modelcontextprotocol/sdk" || ! -d "$root/tools/node/node_modules/ajv" ||
        ! -d "$root/tools/node/node_modules/json-patch-test-suite" ||
        ! -d "$root/tools/node/node_modules/vscode-languageserver-protocol" ||
        ! -d "$root/tools/node/node_modules/vscode-languageserver-textdocument" ||
        ! -d "$root/tools/node/node_modules/@vscode/debugadapter-testsupport" ||
        ! -d "$root/tools/node/node_modules/semver" ||
        ! -d "$root/tools/node/node_modules/ws" ]]; then
    (cd "$root/tools/node" && timeout 300 npm install --no-audit --no-fund --no-save --loglevel=error >/dev/null 2>&1) ||
      echo "setup: warning: npm install in tools/node failed; the tests that need it will skip" >&2
  fi
fi
# The desktop's web interface (desktop/web) and the installed applications'
# SDK (desktop/sdk): their npm packages exactly as their lockfiles pin them.
# Required: the desktop's build runs vite and tsc from them. npm ci runs only
# when a lockfile differs from the copy kept beside its packages at the last
# install, so that a machine set up once needs no registry.
for front_end in web sdk; do
  folder="$root/desktop/$front_end"
  if ! cmp -s "$folder/package-lock.json" "$folder/node_modules/.quovanta-installed-lock.json"; then
    if ! command -v npm >/dev/null 2>&1; then
      echo "setup: error: npm is missing: desktop/$front_end cannot be built" >&2
      exit 1
    fi
    (cd "$folder" && timeout 300 npm ci --no-audit --no-fund --loglevel=error) || {
      echo "setup: error: npm ci in desktop/$front_end failed: the desktop cannot be built" >&2
      exit 1
    }
    cp "$folder/package-lock.json" "$folder/node_modules/.quovanta-installed-lock.json"
  fi
done
# The npm SQL language server, the reference of the language server's
# long-script benchmark (bench_lsp), in a folder of its own: it needs older
# language-server libraries than the tests pin. Optional: without it that
# benchmark row is skipped.
if command -v npm >/dev/null 2>&1 && [[ ! -d "$root/tools/lsp-reference/node_modules/sql-language-server" ]]; then
  (cd "$root/tools/lsp-reference" && timeout 300 npm install --no-audit --no-fund --no-save --loglevel=error >/dev/null 2>&1) ||
    echo "setup: warning: npm install in tools/lsp-reference failed; the benchmark's reference row will skip" >&2
fi

# Two ordinary accounts for the tests: `qvtest`, the user the drive's, the
# pipes' and the broker's tests drop to when they run as root (the user who
# mounts a drive on a desktop is not root), and `qvother`, the other local
# user that the tests of per-user files and sockets act as. Both without a
# password or a login shell.
if [[ $(id -u) -eq 0 ]]; then
  for u in qvtest qvother; do
    id -u "$u" >/dev/null 2>&1 || useradd --create-home --shell /usr/sbin/nologin "$u"
  done
  # An ordinary user mounts through /dev/fuse; a container may leave it 0600.
  if [[ -c /dev/fuse ]]; then chmod 0666 /dev/fuse; fi
fi
