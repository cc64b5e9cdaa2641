# Sourced by run.sh before it changes directory: the file names in the
# communications library's settings mean what they mean in the caller's
# directory, so relative ones are made absolute against it ("-" as
# QXC_SCRIPT is standard input and stays).
absolute_setting_paths() {
    local name value
    for name in QXC_OUTPUT QXC_SCRIPT QXC_MESSAGE_LOG; do
        value=${!name:-}
        [ -n "$value" ] || continue
        [ "$name" = QXC_SCRIPT ] && [ "$value" = - ] && continue
        [ "${value#/}" = "$value" ] || continue
        export "$name=$PWD/$value"
    done
}
