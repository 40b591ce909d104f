#!/usr/bin/env bash
# Builds the Debian package and checks it:
#   - its file list is packaging/files.txt, and it carries the three maintainer scripts;
#   - its copyright file is in the machine-readable format and licenses every file;
#   - the unit, installed beside this system's units, passes `systemd-analyze verify`, and its
#     offline security exposure stays at 2.0 or below (the figure is printed); it keeps the
#     sockets in its descriptor store and reloads with SIGHUP;
#   - the man pages render without a warning;
#   - install, reinstall, remove and purge, run by dpkg in a private mount namespace whose /etc,
#     /usr and /var are overlays (nothing reaches this machine, no service is started, no
#     sysctl is changed): user, group, log root, configuration and what stays behind.
#   bash scripts/package-check.sh [BUILD_DIR]   # BUILD_DIR as scripts/package.sh takes it
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(bash scripts/package.sh "$@" | tail -1)
echo "package: $deb"
fail() {
    echo "package-check: $*" >&2
    exit 1
}

# ---- File list and maintainer scripts
diff -u packaging/files.txt <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}' | sort) ||
    fail "the package's files differ from packaging/files.txt"
for script in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" | grep -q '^-rwxr-xr-x' ||
        fail "maintainer script $script missing or not executable"
done

# ---- The package's files, unpacked
root=$(mktemp -d /tmp/brindleaf-pkgroot-XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# ---- The copyright file: paragraphs of "Field: value" lines and indented continuations, the
# Format line first, a Files paragraph with its Copyright and License, and the licence's text
# in a paragraph of its own.
copyright="$root/usr/share/doc/brindleaf/copyright"
[ -f "$copyright" ] || fail "no /usr/share/doc/brindleaf/copyright"
[ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file does not begin with its Format line"
problems=$(awk '
    function close_paragraph() {
        if (fields == "") return
        if (fields ~ / Files / && !(fields ~ / Copyright / && fields ~ / License /))
            bad = bad " a Files paragraph lacks Copyright or License;"
        if (fields == " License " && license == "Apache-2.0" && text ~ /common-licenses\/Apache-2.0/)
            licensed = 1
        if (fields ~ / Files /) files = 1
        fields = ""; text = ""
    }
    /^[ \t]*$/ { close_paragraph(); next }
    /^[ \t]/ { if (fields == "") bad = bad " line " NR " continues nothing;"; text = text $0; next }
    /^[!-9;-~]+:/ {
        name = substr($0, 1, index($0, ":") - 1)
        fields = fields " " name " "
        if (name == "License") {
            license = substr($0, index($0, ":") + 1)
            gsub(/^[ \t]+|[ \t]+$/, "", license)
        }
        next
    }
    { bad = bad " line " NR " is neither a field nor a continuation;" }
    END {
        close_paragraph()
        if (!files) bad = bad " no Files paragraph;"
        if (!licensed) bad = bad " no License: Apache-2.0 paragraph with its text;"
        if (bad != "") { print bad; exit 1 }
    }' "$copyright") || fail "the copyright file does not parse:$problems"
echo "copyright: machine-readable, Apache-2.0"

# ---- The unit
cp -an /lib/systemd/system/. "$root/usr/lib/systemd/system/"
install -D /bin/kill "$root/bin/kill"  # ExecReload's, as every system has it
MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" brindleaf.service ||
    fail "systemd-analyze verify"
systemd-analyze security --offline=true --threshold=20 --root="$root" brindleaf.service |
    tail -1 || fail "security exposure above 2.0"
# The sockets and the TCP connections outlive the process in the service's descriptor store
# (room for 1024 connections, their record and the listeners); reload is SIGHUP.
unit="$root/usr/lib/systemd/system/brindleaf.service"
grep -qx 'FileDescriptorStoreMax=1040' "$unit" || fail "the unit keeps no descriptor store"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "the unit has no ExecReload"
echo "unit: descriptor store and reload in place"

# ---- Man pages, at the width man uses for a file
for page in man/brindleaf.8 man/brindleaf.conf.5; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
done
echo "man pages render without warnings"

# ---- dpkg in a sandbox
sandbox="$root/sandbox"
mkdir -p "$sandbox"
cat >"$sandbox/inside.sh" <<'INSIDE'
set -euo pipefail
sandbox=$1 deb=$2
for d in etc usr var; do
    mkdir -p "$sandbox/$d.up" "$sandbox/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$sandbox/$d.up,workdir=$sandbox/$d.work" "/$d"
done
mount --bind -o ro /proc/sys /proc/sys            # the postinst's sysctl is refused
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi  # no service manager
fail() { echo "package-check (dpkg): $*" >&2; exit 1; }
quiet() { "$@" >/dev/null 2>&1 || fail "$* failed"; }

quiet dpkg -i "$deb"
getent group brindleaf >/dev/null || fail "no group brindleaf"
[ "$(getent passwd brindleaf | cut -d: -f4)" = "$(getent group brindleaf | cut -d: -f3)" ] ||
    fail "user brindleaf is not in group brindleaf"
[ "$(stat -c '%a %U %G' /var/log/brindleaf)" = "750 brindleaf brindleaf" ] ||
    fail "/var/log/brindleaf is $(stat -c '%a %U %G' /var/log/brindleaf)"
cmp -s /etc/brindleaf/config.xml /usr/share/brindleaf/config.xml || fail "no example config"
[ -L /etc/systemd/system/multi-user.target.wants/brindleaf.service ] || fail "unit not enabled"
/usr/sbin/brindleaf --check-config /etc/brindleaf/config.xml >/dev/null ||
    fail "the example config has problems"

echo '<!-- the operator was here -->' >>/etc/brindleaf/config.xml
mine=$(cat /etc/brindleaf/config.xml)
install -d -o brindleaf -g brindleaf /var/log/brindleaf/192.0.2.10 /var/log/brindleaf/.journal
echo "a line" >/var/log/brindleaf/192.0.2.10/log01012026.0.csv
echo "stats" >/var/log/brindleaf/brindleaf.prom
echo "01012026 192.0.2.10" >/var/log/brindleaf/.archiving
quiet dpkg -i "$deb"
[ "$(cat /etc/brindleaf/config.xml)" = "$mine" ] || fail "reinstall replaced the config"
grep -qx 'FileDescriptorStoreMax=1040' /usr/lib/systemd/system/brindleaf.service ||
    fail "the upgraded unit keeps no descriptor store"

quiet dpkg -r brindleaf
[ ! -e /usr/sbin/brindleaf ] || fail "remove left the server"
[ "$(cat /etc/brindleaf/config.xml)" = "$mine" ] || fail "remove took the config"
[ -s /var/log/brindleaf/192.0.2.10/log01012026.0.csv ] || fail "remove took the logs"

quiet dpkg -P brindleaf
[ ! -e /etc/brindleaf ] || fail "purge left /etc/brindleaf"
[ ! -e /var/log/brindleaf/.journal ] && [ ! -e /var/log/brindleaf/brindleaf.prom ] &&
    [ ! -e /var/log/brindleaf/.archiving ] ||
    fail "purge left the journal, the list of days to archive or the statistics file"
[ -s /var/log/brindleaf/192.0.2.10/log01012026.0.csv ] || fail "purge took the received logs"
echo "dpkg: install, reinstall, remove and purge as intended"

# What the postinst refuses, each said by name: a log root that is a link to nothing, and a
# login user called brindleaf (the purge above left the system user, as it should).
refused() {
    local said
    if said=$(dpkg -i "$deb" 2>&1); then fail "installed with $1"; fi
    grep -qF "$2" <<<"$said" || fail "with $1 the install did not say \"$2\": $said"
    quiet dpkg -P brindleaf
}
mv /var/log/brindleaf /var/log/brindleaf.kept
ln -s /var/log/brindleaf.nowhere /var/log/brindleaf
refused "a dangling log root" "the log root /var/log/brindleaf is a link to /var/log/brindleaf.nowhere, which does not exist"
rm /var/log/brindleaf
mv /var/log/brindleaf.kept /var/log/brindleaf
quiet userdel brindleaf
getent group brindleaf >/dev/null && quiet groupdel brindleaf
quiet useradd -u 4242 -M -d /home/brindleaf -s /bin/bash brindleaf
refused "a login user brindleaf" "a user brindleaf exists (uid 4242) and is not a system account"
echo "dpkg: a dangling log root and a login user called brindleaf stop the install, by name"
INSIDE
unshare --mount --propagation private bash "$sandbox/inside.sh" "$sandbox" "$(realpath "$deb")"
echo "== package checked"
