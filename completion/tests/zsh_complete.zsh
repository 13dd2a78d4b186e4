# zsh -f zsh_complete.zsh COMPLETION_DIR 'LINE': what zsh offers on TAB after LINE,
# one match a line, from an interactive zsh on a pseudo-terminal whose
# compadd prints the matches it is given instead of showing them.
zmodload zsh/zpty || exit 3
init=$(mktemp)
cat >$init <<INIT
PROMPT=''
RPROMPT=''
fpath=($1 \$fpath)
autoload -U compinit
compinit -u -D
bindkey '^I' complete-word
compadd() {
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
    builtin compadd "\$@"
    return
  fi
  local -a vola_hits
  builtin compadd -A vola_hits "\$@"
  local h
  for h in \$vola_hits; do print -r -- ">>>\$h<<<"; done
  builtin compadd "\$@"
}
vola_done() { print -r -- "=== done ==="; exit }
comppostfuncs=(vola_done)
print -r -- "=== ready ==="
INIT
zpty z zsh -f -i
zpty -w z "source $init"
while zpty -r -t z line 2>/dev/null || { sleep 0.05; zpty -r -t z line; }; do
  [[ $line == *'=== ready ==='* && $line != *print* ]] && break
done
zpty -w -n z "$2"$'\t'
integer n=0
while (( n++ < 400 )); do
  if zpty -r -t z line; then
    [[ $line == *'=== done ==='* ]] && break
    [[ $line == *'>>>'*'<<<'* ]] && { line=${line#*>>>}; print -r -- ${line%%<<<*}; }
  else
    sleep 0.02
  fi
done
zpty -d z
rm -f $init
