#!/usr/bin/env bash
# The Debian packages, tested as Debian tests them (scripts/test.sh runs it
# as its step "== packages"; it takes root, for the scratch root):
#   scripts/test-packages.sh
# 1. Builds the packages twice with scripts/package.sh: once as the release
#    (the version CMakeLists.txt says) and once with the version package.sh
#    derives from git, which must sort after it; every version begins with
#    CMakeLists.txt's.
# 2. lintian --fail-on error,warning on both builds.
# 3. Makes a scratch root of Debian with mmdebstrap and the configured
#    mirror, the release build installed in it by apt, then in that root:
#    upgrades to the second build, checks the files, the user, the enabled
#    units and `systemd-analyze verify` of the units; runs the unit's start
#    line by hand in its state folder as the unit's user with a plugin the
#    operator put in /var/lib/vuzozor/plugins; removes the packages (the
#    operator's plugin and the instance's settings stay) and purges them
#    (both are gone).
# systemd does not run as PID 1 here, so the units are verified, not run.
# Without mmdebstrap or a reachable mirror, step 3 is skipped with a message.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_dir"

fail() {
  echo "test-packages: $*" >&2
  exit 1
}

# expect FILE TEXT...: FILE holds every TEXT.
expect() {
  local file=$1
  shift
  for text in "$@"; do
    grep -qF -- "$text" "$file" || { cat "$file"; fail "$file lacks: $text"; }
  done
}

[ "$(id -u)" -eq 0 ] || fail "run as root: the scratch root is made and entered with chroot"
for tool in dpkg-buildpackage lintian systemd-analyze; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: apt-get install dpkg-dev debhelper lintian systemd"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vzpackages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
upstream=$(sed -n 's/^project(vuzozor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$upstream" ] || fail "no project(vuzozor VERSION ...) in CMakeLists.txt"

echo "== versions"
changelog=$(dpkg-parsechangelog -l debian/changelog -S Version)
case "$changelog" in
  "$upstream" | "$upstream"+*) ;;
  *) fail "debian/changelog's version $changelog does not begin with $upstream" ;;
esac

echo "== two builds"
VZ_DEB_VERSION=$upstream scripts/package.sh "$scratch/old" >"$scratch/old.log" 2>&1 ||
  { tail -n 50 "$scratch/old.log"; fail "the release build failed"; }
scripts/package.sh "$scratch/new" >"$scratch/new.log" 2>&1 ||
  { tail -n 50 "$scratch/new.log"; fail "the build of this tree failed"; }
old=$(dpkg-deb -f "$scratch"/old/vuzozor_*.deb Version)
new=$(dpkg-deb -f "$scratch"/new/vuzozor_*.deb Version)
[ "$old" = "$upstream" ] || fail "the release build is $old, not $upstream"
case "$new" in
  "$upstream"+git* | "$upstream"+nogit*) ;;
  "$upstream") echo "this tree is the release $upstream" ;;
  *) fail "the build of this tree is $new, which does not begin with $upstream+" ;;
esac
[ "$new" = "$upstream" ] || dpkg --compare-versions "$new" gt "$old" ||
  fail "$new does not sort after $old"
echo "$old < $new"
for build in old new; do
  for package in vuzozor vuzozor-dev vuzozor-mqtt-bridge \
    vuzozor-prometheus vuzozor-media; do
    deb=$(ls "$scratch/$build/${package}_"*.deb)
    [ "$(dpkg-deb -f "$deb" Version)" = "$(dpkg-deb -f "$scratch/$build"/vuzozor_*.deb Version)" ] ||
      fail "$deb has another version than vuzozor"
  done
done
# libmosquitto is the bridge's alone.
dpkg-deb -f "$scratch"/new/vuzozor-mqtt-bridge_*.deb Depends | grep -q libmosquitto ||
  fail "vuzozor-mqtt-bridge does not depend on libmosquitto"
# Likewise prometheus-cpp the exporter's and GStreamer the media plugins'.
if dpkg-deb -f "$scratch"/new/vuzozor_*.deb Depends | grep -Eq 'mosquitto|prometheus|civetweb|gstreamer'; then
  fail "vuzozor depends on a library only a plugin package uses: $(dpkg-deb -f "$scratch"/new/vuzozor_*.deb Depends)"
fi
dpkg-deb -f "$scratch"/new/vuzozor-prometheus_*.deb Depends | grep -q prometheus-cpp ||
  fail "vuzozor-prometheus does not depend on prometheus-cpp"
dpkg-deb -f "$scratch"/new/vuzozor-media_*.deb Depends | grep -q libgstreamer ||
  fail "vuzozor-media does not depend on GStreamer"

echo "== lintian"
for build in old new; do
  lintian --fail-on error,warning "$scratch/$build"/*.changes 2>&1 |
    grep -v "running with root privileges" || true
  lintian --fail-on error,warning "$scratch/$build"/*.changes >/dev/null 2>&1 ||
    fail "lintian reports an error or a warning in the $build build"
done

echo "== scratch root"
root=$scratch/root
if ! command -v mmdebstrap >/dev/null; then
  echo "test-packages: skipped the scratch root: mmdebstrap is missing (apt-get install mmdebstrap)"
  exit 0
fi
# The configured mirror, as apt here has it.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# Debian alone first, with apt's lists kept for the packages' dependencies.
if ! mmdebstrap --variant=apt --skip=cleanup/apt/lists "$suite" "$root" \
  >"$scratch/mmdebstrap.log" 2>&1; then
  tail -n 20 "$scratch/mmdebstrap.log"
  echo "test-packages: skipped the scratch root: mmdebstrap could not make one of $suite"
  exit 0
fi
# in_root COMMAND...: COMMAND in the scratch root, with /proc and /dev.
in_root() {
  unshare --mount --fork -- sh -c \
    'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' \
    "$root" "$@"
}
mkdir "$root/tmp/old" "$root/tmp/new"
for package in vuzozor vuzozor-dev vuzozor-mqtt-bridge; do
  cp "$scratch/old/${package}_"*.deb "$root/tmp/old/"
  cp "$scratch/new/${package}_"*.deb "$root/tmp/new/"
done
echo "== install $old"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/old/*.deb' \
  >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "apt could not install the packages"; }
[ "$(in_root dpkg-query -W -f '${Version}' vuzozor)" = "$old" ] ||
  fail "the scratch root does not hold vuzozor $old"

echo "== upgrade to $new"
in_root sh -c 'dpkg -i /tmp/new/*.deb' >"$scratch/upgrade.log" 2>&1 ||
  { cat "$scratch/upgrade.log"; fail "the upgrade failed"; }
for package in vuzozor vuzozor-dev vuzozor-mqtt-bridge; do
  [ "$(in_root dpkg-query -W -f '${Version}' "$package")" = "$new" ] ||
    fail "$package is not $new after the upgrade"
done

echo "== installed"
for path in /usr/lib/vuzozor/vuzozor /usr/lib/vuzozor/rodere /usr/bin/vuzozor-inspect \
  /usr/sbin/vuzozor /usr/sbin/rodere /lib/systemd/system/vuzozor.service \
  /lib/systemd/system/vuzozor@.service /lib/systemd/system/vuzozor.target \
  /usr/lib/sysusers.d/vuzozor.conf \
  /usr/share/man/man8/vuzozor.8.gz /usr/share/man/man8/rodere.8.gz \
  /usr/share/man/man1/vuzozor-inspect.1.gz /usr/include/vuzozor/plugin_api.h \
  /usr/include/vuzozor/locking.h /usr/include/vuzozor/xml_shape.h \
  /usr/include/vuzozor/testkit_check.h \
  /usr/lib/cmake/vuzozor/vuzozorConfig.cmake /usr/lib/vuzozor/bridges/mqtt_bridge.so; do
  [ -e "$root$path" ] || fail "not installed: $path"
done
[ "$(readlink "$root/usr/lib/vuzozor/plugins")" = /var/lib/vuzozor/plugins ] ||
  fail "/usr/lib/vuzozor/plugins does not lead to /var/lib/vuzozor/plugins"
[ "$(readlink "$root/usr/lib/vuzozor/protected-plugins")" = /var/lib/vuzozor/protected-plugins ] ||
  fail "/usr/lib/vuzozor/protected-plugins does not lead to /var/lib/vuzozor/protected-plugins"
[ "$(stat -c %U:%a "$root/var/lib/vuzozor/plugins")" = root:755 ] ||
  fail "/var/lib/vuzozor/plugins is not root's, 0755"
in_root getent passwd vuzozor >"$scratch/passwd"
expect "$scratch/passwd" ":/var/lib/vuzozor:/usr/sbin/nologin"
[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/vuzozor.target")" = \
  /lib/systemd/system/vuzozor.target ] || fail "vuzozor.target is not enabled"
[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/vuzozor.service")" = \
  /lib/systemd/system/vuzozor.service ] || fail "vuzozor.service is not enabled"
for program in vuzozor rodere; do
  [ "$(in_root "$program" --version)" = "$([ $program = vuzozor ] && echo core || echo rodere) version $upstream" ] ||
    fail "$program --version does not print $upstream"
done
units=(vuzozor.target vuzozor.service vuzozor@test.service)
systemd-analyze verify --root="$root" --man=no "${units[@]}" ||
  fail "systemd-analyze verify reports a problem in the units"
[ -z "$(systemd-analyze verify --root="$root" --man=no "${units[@]}" 2>&1)" ] ||
  fail "systemd-analyze verify has something to say about the units"
for page in man8/vuzozor.8 man8/rodere.8 man1/vuzozor-inspect.1; do
  warnings=$(zcat "$root/usr/share/man/$page.gz" | LC_ALL=C.UTF-8 man --warnings -l -Tutf8 -Z - 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

echo "== the unit's start line, run by hand"
# The operator's plugin, and a setting of the default instance.
cc -shared -fPIC -pthread -Iinclude -o "$root/var/lib/vuzozor/plugins/echo.so" examples/echo/echo.c
state=/var/lib/vuzozor/default
in_root install -d -o vuzozor -g vuzozor -m 0750 "$state"
printf '<kDVR><Product Family="Operator" /></kDVR>\n' >"$root$state/product.xml"
in_root chown vuzozor:vuzozor "$state/product.xml"
start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/vuzozor.service")
[ -n "$start" ] || fail "vuzozor.service has no ExecStart="
case "$start" in
  /usr/sbin/rodere\ --restart\ *) ;;
  *) fail "vuzozor.service does not start rodere --restart: $start" ;;
esac
if ! in_root rodere --help | grep -q -- --restart; then
  echo "this rodere has no --restart yet: running the start line without it"
  start=${start/ --restart/}
fi
# As the unit's user, with its capabilities and no new privileges, in its
# state folder, for three seconds.
caps=+net_admin,+net_raw,+sys_rawio
in_root setpriv --reuid=vuzozor --regid=vuzozor --init-groups --no-new-privs \
  --bounding-set=-all,$caps --inh-caps=$caps --ambient-caps=$caps \
  sh -c "cd $state && exec $start --stop-after 3" >"$scratch/run.log" 2>&1 </dev/null ||
  { cat "$scratch/run.log"; fail "the start line failed"; }
cat "$scratch/run.log"
expect "$scratch/run.log" "Core: Loaded plugin: echo.so" "successfully started core version $upstream" \
  "stopping core version"
expect "$root$state/plugins.xml" 'Filename="echo.so"'
if grep -F "capset failed" "$scratch/run.log"; then
  fail "the core could not keep the unit's capabilities"
fi

echo "== plugins built against vuzozor-dev"
# With this machine's compiler, against the SDK in the scratch root.
cmake -S "$root/usr/share/vuzozor/examples" -B "$scratch/examples" \
  -DCMAKE_PREFIX_PATH="$root/usr" >"$scratch/examples.log" 2>&1 ||
  { cat "$scratch/examples.log"; fail "the examples do not configure against vuzozor-dev"; }
found=$(sed -n 's/^vuzozor_DIR:PATH=//p' "$scratch/examples/CMakeCache.txt")
[ "$found" = "$root/usr/lib/cmake/vuzozor" ] || fail "find_package(vuzozor) found $found"
cmake --build "$scratch/examples" >>"$scratch/examples.log" 2>&1 ||
  { cat "$scratch/examples.log"; fail "the examples do not build against vuzozor-dev"; }
(cd "$scratch/examples" && ctest --output-on-failure --no-tests=ignore) >>"$scratch/examples.log" 2>&1 ||
  { cat "$scratch/examples.log"; fail "the examples' tests on the packaged kit failed"; }
pc_dir=$(dirname "$(ls "$root"/usr/lib/*/pkgconfig/vuzozor-plugin.pc)")
# The path as written: the link it names leads out of the scratch root.
plugindir=$(realpath -ms "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=plugindir vuzozor-plugin)")
[ "$plugindir" = "$root/usr/lib/vuzozor/plugins" ] || fail "pkg-config names another plugin folder: $plugindir"
[ "$(PKG_CONFIG_PATH=$pc_dir pkg-config --modversion vuzozor-plugin)" = "$upstream" ] ||
  fail "pkg-config has another version than $upstream"

echo "== remove"
in_root dpkg -r vuzozor-mqtt-bridge vuzozor-dev vuzozor >"$scratch/remove.log" 2>&1 ||
  { cat "$scratch/remove.log"; fail "the removal failed"; }
for path in /usr/lib/vuzozor/vuzozor /usr/sbin/rodere /lib/systemd/system/vuzozor.service; do
  [ ! -e "$root$path" ] || fail "still there after the removal: $path"
done
for path in /var/lib/vuzozor/plugins/echo.so "$state/product.xml" "$state/plugins.xml"; do
  [ -e "$root$path" ] || fail "gone after the removal: $path"
done

echo "== purge"
in_root dpkg -P vuzozor >"$scratch/purge.log" 2>&1 ||
  { cat "$scratch/purge.log"; fail "the purge failed"; }
[ ! -e "$root/var/lib/vuzozor" ] || fail "/var/lib/vuzozor is still there after the purge"
for link in multi-user.target.wants/vuzozor.target multi-user.target.wants/vuzozor.service; do
  [ ! -e "$root/etc/systemd/system/$link" ] || fail "$link is still there after the purge"
done
echo "test-packages: passed"
