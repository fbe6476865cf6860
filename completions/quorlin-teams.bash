# bash completion for quorlin-teams
_quorlin_teams() {
  local cur prev cmd
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "login watch status doctor service version help" -- "$cur"))
    return
  fi
  cmd="${COMP_WORDS[1]}"
  case "$prev" in
    --repo|-repo|--root|-root)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --repos-file|-repos-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --key|-key|--api-url|-api-url)
      return ;;
  esac
  case "$cmd" in
    login)
      COMPREPLY=($(compgen -W "--key --api-url" -- "$cur")) ;;
    watch)
      COMPREPLY=($(compgen -W "--key --api-url --repo --root --repos-file" -- "$cur")) ;;
    service)
      if ((COMP_CWORD == 2)); then
        COMPREPLY=($(compgen -W "install uninstall status" -- "$cur"))
      elif [[ "${COMP_WORDS[2]}" == install ]]; then
        COMPREPLY=($(compgen -W "--repo --root" -- "$cur"))
      fi ;;
  esac
}
complete -F _quorlin_teams quorlin-teams
