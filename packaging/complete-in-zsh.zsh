# Completes command lines in zsh as a user at a terminal would, for the
# package check: an interactive zsh on a pseudo-terminal loads the
# completion system with DIR put first on its function path, and each
# LINE is typed and ended by a tab. Every match a completion offers is
# written to OUT, one a line, and a line "--" after each completion. Fails
# where a completion does not end within ten seconds.
#
#   zsh -f complete-in-zsh.zsh DIR OUT LINE...
zmodload zsh/zpty || exit 1
dir=$1 out=$2
shift 2
: >| $out
completions_ended() { print ${#${(M)${(f)"$(<$out)"}:#--}}; }

zpty shell zsh -f -i
zpty -w shell "fpath=(${(q)dir} \$fpath); autoload -U compinit; compinit -u -D"
# compadd as the completion functions call it, writing down what it adds;
# a call that only matches words into an array adds nothing.
zpty -w shell 'compadd() {
  if (( ${@[(I)-[OAD]*]} )); then builtin compadd "$@"; return; fi
  local -a matches; builtin compadd -O matches "$@"; print -rl -- $matches >> '${(q)out}'
  builtin compadd "$@"
}'
zpty -w shell 'tab() { _main_complete; print -r -- -- >> '${(q)out}'; }
zle -C tab complete-word tab; bindkey "^I" tab'

typed=0
for line in "$@"; do
  zpty -w -n shell "$line"$'\t'
  (( ++typed ))
  for tries in {1..100}; do
    (( $(completions_ended) >= typed )) && break
    sleep 0.1
  done
  # The line is taken back, never run.
  zpty -w -n shell $'\C-u'
done
(( $(completions_ended) == typed ))
ended=$?
zpty -w shell exit
zpty -d shell
exit $ended
