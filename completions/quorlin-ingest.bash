# bash completion for quorlin-ingest
_quorlin_ingest() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "serve report version help" -- "$cur"))
    return
  fi
  case "$prev" in
    --db|-db|--keys-file|-keys-file|--cert|-cert|--key|-key)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --addr|-addr|--port|-port|--api-key|-api-key|--max-body|-max-body)
      return ;;
  esac
  case "${COMP_WORDS[1]}" in
    serve)
      COMPREPLY=($(compgen -W "--addr --port --db --keys-file --api-key --cert --key --max-body --quiet" -- "$cur")) ;;
    report)
      COMPREPLY=($(compgen -W "--db --json" -- "$cur")) ;;
  esac
}
complete -F _quorlin_ingest quorlin-ingest
