# bash completion for orchadm.
#
# The commands, their options and what each operand is are read from
# orchadm's own --help, so that completion offers what the orchadm being
# completed takes; the names of nodes, groups and resources from its
# status, and of the registered types from its type list, read from the
# store with a limit of 2 s.

# The names of kind $2 (Node, Group, Resource, Type) in the store.
_orchadm_names()
{
    local adm=$1 kind=$2 limit=()
    type timeout &>/dev/null && limit=(timeout 2)
    if [[ $kind == Type ]]; then
        "${limit[@]}" "$adm" type list 2>/dev/null | awk 'NR > 1 { print $1 }'
        return
    fi
    NO_COLOR=1 "${limit[@]}" "$adm" status 2>/dev/null | awk -v kind="$kind" '
        $1 == kind { print $2 }' | sort -u
}

# Completes the operand or option value that the help calls $2 ($3: the
# command's verb, for a name that the command makes anew).
_orchadm_value()
{
    local adm=$1 what=$2 verb=$3 cur=$4
    case $verb in
        create | add) [[ $what == RES || $what == GROUP || $what == NODE ]] && return ;;
    esac
    local words=""
    case $what in
        GROUP) words=$(_orchadm_names "$adm" Group) ;;
        RES | RESOURCE) words=$(_orchadm_names "$adm" Resource) ;;
        "GROUP|RESOURCE")
            words="$(_orchadm_names "$adm" Group) $(_orchadm_names "$adm" Resource)"
            ;;
        NODE) words=$(_orchadm_names "$adm" Node) ;;
        TYPE) words=$(_orchadm_names "$adm" Type) ;;
        FILE)
            _filedir json
            return
            ;;
        STORE)
            _filedir
            return
            ;;
        RT_BASEDIR)
            _filedir -d
            return
            ;;
        *) return ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

_orchadm()
{
    local cur prev words cword
    _init_completion || return

    local adm=${words[0]}
    local usage
    usage=$("$adm" --help 2>/dev/null) || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$(awk '/^  orchadm / { print $2 }' <<<"$usage" | sort -u) help --help" -- "$cur"))
        return
    fi
    local noun=${words[1]} verb="" at=2
    local verbs
    verbs=$(awk -v n="$noun" '/^  orchadm / && $2 == n && $3 ~ /^[a-z|]+$/ { print $3 }' <<<"$usage" | tr '|' ' ')
    if [[ -n $verbs ]]; then
        if ((cword == 2)); then
            COMPREPLY=($(compgen -W "$verbs --help" -- "$cur"))
            return
        fi
        verb=${words[2]}
        at=3
    fi

    local help synopsis
    help=$("$adm" "$noun" ${verb:+"$verb"} --help 2>/dev/null) || return
    synopsis=${help%%$'\n'*}
    synopsis=${synopsis#usage: }

    # The options, and which of them take a value: those followed by a
    # word in capitals in the synopsis, which names the value.
    local opts
    opts=$(grep -oE '(^|[[:space:][|,])--?[A-Za-z][A-Za-z-]*' <<<"$help" | sed 's/^[^-]*//' | sort -u)
    local -A value_of=()
    local -a operands=()
    local w last="" toks
    read -ra toks <<<"$synopsis"
    for w in "${toks[@]}"; do
        w=${w#[}
        w=${w%...}
        w=${w%]}
        if [[ $w == -* ]]; then
            last=$w
        elif [[ $w =~ ^[A-Z] ]]; then
            if [[ -n $last ]]; then
                value_of[$last]=${w%%=*}
            else
                operands+=("$w")
            fi
            last=""
        else
            last=""
        fi
    done

    if [[ -n ${value_of[$prev]-} ]]; then
        _orchadm_value "$adm" "${value_of[$prev]}" "" "$cur"
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts --help" -- "$cur"))
        return
    fi

    # Which operand this is: the words before it that are neither options
    # nor their values.
    local n=0 j
    for ((j = at; j < cword; j++)); do
        if [[ ${words[j]} == -* ]]; then
            [[ -n ${value_of[${words[j]}]-} ]] && ((j++))
            continue
        fi
        ((n++))
    done
    ((n < ${#operands[@]})) && _orchadm_value "$adm" "${operands[n]}" "$verb" "$cur"
}
complete -F _orchadm orchadm
