#!/usr/bin/env bash
# Link launcher of the fully static programs: runs the link command and
# passes its output on, less glibc's notes that a static program calling
# getaddrinfo, gethostbyname or dlopen needs the shared libraries of the same
# glibc at run time. They do not apply here: name lookups are set to the
# built-in "files" and "dns" sources only, so no resolver module is loaded;
# gethostbyname and dlopen come with libcrypto (its old lookup helper, and its
# loader of engines or provider modules that an OpenSSL configuration names)
# and are not used by the programs. Every other message stays.
set -uo pipefail
out=$("$@" 2>&1)
rc=$?
if [ -n "$out" ]; then
  # A note comes as "<archive>(<member>): in function `f':" and then the
  # warning line; both go.
  printf '%s\n' "$out" | awk '
    /warning: Using .(getaddrinfo|gethostbyname|dlopen). in statically linked applications requires at runtime the shared libraries from the glibc version used for linking$/ {
      if (have && held ~ /: in function `.*.:$/) have = 0
      next
    }
    { if (have) print held; held = $0; have = 1 }
    END { if (have) print held }' >&2
fi
exit $rc
