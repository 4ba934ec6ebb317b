# bash completion for dkmgt: commands, their options, the values of --skip,
# and file names where a command takes a file.
# The lists follow the tool's help; tools/dkmgt/completion/check compares
# them with it.

_dkmgt_commands() {  # command path -> its subcommands
    case $1 in
    "") echo "build key sign inspect check plan upgrade resume status verify journal ptn report help version" ;;
    key) echo "export generate" ;;
    journal) echo "show extract abandon" ;;
    ptn) echo "read write" ;;
    report) echo "cloud-info current" ;;
    esac
}

_dkmgt_options() {  # command path -> its options
    local common="-h --help -v --verbose"
    case $1 in
    "") echo "$common --version" ;;
    # -v,--verbose belongs to the top level; every command takes it too.
    build) echo "$common -o --output --json" ;;
    "key export") echo "$common -o --output --json" ;;
    "key generate") echo "$common --type --out" ;;
    sign) echo "$common --key -o --output --strong-key --sig --digest-out --signature-in --vendor-key --strong-message-out --strong-signature-in --json" ;;
    inspect) echo "$common --offset --journal --wait --json --sig" ;;
    check) echo "$common --flash --offset --journal --wait --vendor-key --json --strong-key --sig" ;;
    plan) echo "$common --flash --offset --journal --wait --json" ;;
    upgrade) echo "$common --flash --offset --journal --wait --vendor-key --skip --progress --journal-volatile --json --strong-key --sig" ;;
    resume) echo "$common --flash --offset --journal --wait --vendor-key --skip --progress --json --strong-key --sig" ;;
    status) echo "$common --flash --offset --journal --wait --json --strong-key --sig" ;;
    verify) echo "$common --flash --offset --device-data --journal --wait --strong-key --sig --json" ;;
    "journal show") echo "$common --json" ;;
    "journal extract") echo "$common --out --json" ;;
    "journal abandon") echo "$common --flash --offset --journal --wait --give-up-data --json" ;;
    "ptn read") echo "$common --flash --offset --journal --wait -o --output --json" ;;
    "ptn write") echo "$common --flash --offset --journal --wait --json" ;;
    "report cloud-info" | "report current") echo "$common --flash --offset --journal --wait -o --output --json" ;;
    *) echo "$common" ;;
    esac
}

# Options that take the next word as their value.
_dkmgt_takes_value() {
    case $1 in
    -o | --output | --key | --offset | --flash | --vendor-key | --skip | --journal | --wait) return 0 ;;
    --strong-key | --sig | --type | --out | --device-data) return 0 ;;
    --digest-out | --signature-in | --strong-message-out | --strong-signature-in) return 0 ;;
    esac
    return 1
}

_dkmgt() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local path="" word i
    COMPREPLY=()
    # The command path: the words before the cursor that name subcommands.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            _dkmgt_takes_value "$word" && ((i++))
            continue
        fi
        # After help the command words name commands as if help were not there.
        local named=${path#help}
        if [[ " $(_dkmgt_commands "${named# }") " == *" $word "* ]]; then
            path=${path:+$path }$word
        fi
    done

    case $prev in
    --skip)
        COMPREPLY=($(compgen -W "signature rsa hwid fwid fl-bl all" -- "$cur"))
        return
        ;;
    --type)
        COMPREPLY=($(compgen -W "rsa ed25519" -- "$cur"))
        return
        ;;
    --offset | --device-data)
        return
        ;;
    -o | --output | --key | --flash | --vendor-key | --strong-key | --sig | --out | \
        --digest-out | --signature-in | --strong-message-out | --strong-signature-in)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_dkmgt_options "$path")" -- "$cur"))
        return
    fi
    local subs
    subs=$(_dkmgt_commands "$path")
    # help COMMAND...: the commands, as if help were not there.
    if [[ $path == help* ]]; then
        local rest=${path#help}
        subs=$(_dkmgt_commands "${rest# }")
        [[ -n $subs ]] && COMPREPLY=($(compgen -W "$subs" -- "$cur"))
        return
    fi
    if [[ -n $subs ]]; then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _dkmgt dkmgt
