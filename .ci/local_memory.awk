# Reads .ci/stack-allowances, then the output of cuobjdump
# --dump-resource-usage for one object (named by -v object=...), and prints
# every kernel image with local memory (LOCAL) or a stack frame (STACK) beyond
# its allowance. Exits 1 when it printed any; prints the image count to the
# file named by -v count=... when given.
FNR == NR {
    sub(/#.*/, "")
    if (NF == 0) next
    if (NF != 3 || $3 !~ /^[0-9]+$/) { print FILENAME ": bad line: " $0; bad = 1; next }
    archs[++n] = ($1 == "*") ? ".*" : $1
    kernels[n] = $2
    bytes[n] = $3
    next
}
/^arch = / { arch = $3 }
/^ Function / { kernel = $2; sub(/:$/, "", kernel) }
/ REG:[0-9]+ / {
    ++images
    stack = local = 0
    for (i = 1; i <= NF; ++i) {
        if ($i ~ /^STACK:/) stack = substr($i, 7) + 0
        if ($i ~ /^LOCAL:/) local = substr($i, 7) + 0
    }
    allowed = 0
    for (i = 1; i <= n; ++i)
        if (arch ~ ("^(" archs[i] ")$") && kernel ~ kernels[i]) { allowed = bytes[i]; break }
    if (local > 0) { print object ": " arch " " kernel ": LOCAL " local " bytes"; bad = 1 }
    if (stack > allowed) {
        print object ": " arch " " kernel ": STACK " stack " bytes (spilled registers or a local array), " \
              allowed " allowed"
        bad = 1
    }
}
END {
    if (count != "") print images > count
    exit bad
}
