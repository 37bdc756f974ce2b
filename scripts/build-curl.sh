#!/usr/bin/env bash
# Builds, once per curl source version, the static libcurl that the programs
# link: Debian's curl source package of the version this machine has (or the
# nearest one the archive still serves for the same suite), configured for
# HTTP and HTTPS only on OpenSSL, zlib and nghttp2. The result lives outside
# the work tree, in $MODE_CACHE_DIR (default /var/cache/mode-build, or
# ${XDG_CACHE_HOME:-~/.cache}/mode-build for a user who cannot write there), as
# curl-<version>/ with lib/libcurl.a and include/curl/; the link "curl" beside
# it names the one this machine uses, and is what CMake looks for.
#
# The source comes through apt-get with a private list of source entries made
# from the machine's own entries, so the machine's apt configuration, lists
# and caches stay untouched.
set -euo pipefail

if [ -n "${MODE_CACHE_DIR:-}" ]; then
  cache=$MODE_CACHE_DIR
elif [ -w /var/cache ]; then
  cache=/var/cache/mode-build
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/mode-build
fi
jobs=${MODE_CURL_JOBS:-$(nproc)}
# Raised whenever the way of building changes, so that a cached build made
# the old way is made again.
recipe=2

log() { echo "build-curl: $* (${SECONDS}s)"; }

# The curl version this machine has: the source version behind libcurl4.
want=$(dpkg-query -W -f='${source:Version}' libcurl4 2>/dev/null || true)
if [ -z "$want" ]; then
  want=$(dpkg-query -W -f='${source:Version}' curl 2>/dev/null || true)
fi

mkdir -p "$cache"
# One build at a time per cache (work trees on one machine share it).
exec 9>"$cache/.lock"
flock 9
built() { grep -qsx "recipe=$recipe" "$1/.done"; }
if [ -n "$want" ] && built "$cache/curl-$want"; then
  ln -sfn "curl-$want" "$cache/curl"
  log "reusing $cache/curl-$want"
  exit 0
fi

# ---- a private apt setup that serves source packages ----
apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
rm -f "$apt_dir/sources.list" "$apt_dir/sources.list.d/"*
: >"$apt_dir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # Each stanza's "Types: deb" becomes "Types: deb-src"; the rest is kept.
  sed -E 's/^([Tt]ypes:).*$/\1 deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
)
log "reading the source package lists"
apt-get "${apt_opts[@]}" update -qq

work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt downloads as its own unprivileged user where it can.
if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  chown _apt "$work"
fi
cd "$work"
if [ -n "$want" ] && apt-get "${apt_opts[@]}" source -qq "curl=$want" >fetch.log 2>&1; then
  :
else
  log "curl $want is not served any more; taking the suite's current one"
  apt-get "${apt_opts[@]}" source -qq curl >fetch.log 2>&1 || { cat fetch.log; exit 1; }
fi
dsc=$(ls curl_*.dsc | head -n 1)
got=$(sed -n 's/^Version: //p' "$dsc")
src=$(find . -maxdepth 1 -type d -name 'curl-*' | head -n 1)
log "fetched curl $got"

out="$cache/curl-$got"
if built "$out"; then
  ln -sfn "curl-$got" "$cache/curl"
  log "reusing $out"
  exit 0
fi

cd "$src"
# Debian's last two patches turn the tree into its GnuTLS and NSS flavours;
# the OpenSSL flavour is built without them, as Debian builds it.
for p in 99_nss.patch 90_gnutls.patch; do
  if [ -f "debian/patches/$p" ] && patch -R -p1 --dry-run -s -f <"debian/patches/$p" >/dev/null 2>&1; then
    patch -R -p1 -s -f <"debian/patches/$p"
  fi
done
# Debian's patches touch the build files; regenerate them as Debian does.
autoreconf -fi >"$work/autoreconf.log" 2>&1 || { tail -n 40 "$work/autoreconf.log"; exit 1; }
stage="$work/stage"
log "configuring"
# HTTP and HTTPS only; the programs find the trust store at run time
# (mode/shared/platform/trust_store.h), so no bundle or folder is built in. Debian's own compiler flags
# (hardening included), less debug information.
cflags="$(dpkg-buildflags --get CFLAGS | sed -E 's/(^| )-g( |$)/ /g') -ffunction-sections -fdata-sections"
./configure --prefix="$stage" \
  --disable-shared --enable-static --with-pic \
  --with-openssl --with-zlib --with-nghttp2 \
  --enable-threaded-resolver --enable-http --enable-proxy --enable-cookies \
  --enable-http-auth \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
  --disable-manual --disable-libcurl-option --disable-sspi --disable-ntlm-wb \
  --disable-alt-svc --disable-hsts --disable-netrc --disable-unix-sockets \
  --disable-dependency-tracking \
  --without-ca-bundle --without-ca-path --without-ca-fallback \
  --without-libssh2 --without-libssh --without-wolfssh --without-librtmp \
  --without-libidn2 --without-libpsl --without-brotli --without-zstd \
  --without-gssapi --without-libgsasl --without-hyper --without-ngtcp2 \
  --without-nghttp3 --without-quiche --without-msh3 \
  CFLAGS="$cflags" CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" >"$work/configure.log" 2>&1 ||
  { tail -n 40 "$work/configure.log"; exit 1; }
log "building"
make -j "$jobs" -C lib >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log"; exit 1; }
make -C lib install >>"$work/make.log" 2>&1
make -C include install >>"$work/make.log" 2>&1
cp "$work/configure.log" "$stage/configure.log"

# Put in place whole, so that a build linking the old one meanwhile is fine.
next="$work/curl-$got"
mkdir -p "$next"
cp -a "$stage/lib" "$stage/include" "$stage/configure.log" "$next/"
echo "recipe=$recipe" >"$next/.done"
rm -rf "$out.old"
if [ -e "$out" ]; then mv "$out" "$out.old"; fi
mv "$next" "$out"
rm -rf "$out.old"
# A machine asking for a version no longer served finds the nearest one here.
if [ -n "$want" ] && [ "$want" != "$got" ]; then
  ln -sfn "curl-$got" "$cache/curl-$want"
fi
ln -sfn "curl-$got" "$cache/curl"
log "built $out"
