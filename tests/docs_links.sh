#!/usr/bin/env bash
# Every relative link in README.md and docs/*.md names a file that exists.
#   tests/docs_links.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
broken=0
for page in "$root"/README.md "$root"/docs/*.md; do
    dir=$(dirname "$page")
    # Markdown links and images: ](target) with an optional #anchor.
    while IFS= read -r target; do
        case "$target" in
            http://* | https://* | mailto:* | '#'*) continue ;;
        esac
        if [ ! -e "$dir/${target%%#*}" ]; then
            echo "${page#"$root"/}: broken link: $target" >&2
            broken=1
        fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
done
# install.md describes exactly the public headers of src/public_headers.txt.
listed=$(grep '^[a-z]' "$root/src/public_headers.txt" | awk '{print "heightmap/" $2}' | sort)
described=$(grep -o '^| `heightmap/[a-z_/]*\.h`' "$root/docs/install.md" | sed 's/^| `//; s/`$//' | sort)
if [ "$listed" != "$described" ]; then
    echo "docs/install.md: its header table differs from src/public_headers.txt:" >&2
    diff <(echo "$listed") <(echo "$described") | grep '^[<>]' >&2
    broken=1
fi
exit "$broken"
