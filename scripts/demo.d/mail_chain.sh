# The mail road's Postfix, used by the mail section and the hook layer
# section: a throwaway Postfix in $pf whose smtpd on 127.0.0.1:$in hands
# every mail to the SMTP service host (inetinfo, port 10025) and takes it
# back, unfiltered, on the Unix socket $pf/queue/private/scanback: Postfix's
# private folder, which only Postfix's account and root can reach, so no
# other local account can hand it mail that skips the filter (the host's
# setting BackSocket names it). Mail for ann@example.test and
# bob@outside.test is delivered into Maildirs under $pf/vmail; nothing leaves.
# With the argument "unfiltered", mail goes to the Maildirs without the host.
# A mail the chain never finishes (Postfix's queue lifetime ran out) goes
# back to its sender with its header block only (bounce_size_limit 1), never
# with the content the filter stopped or cleaned; no delay notices. The
# queue lifetimes stay far above the sink's copy wait (half an hour), so a
# mail whose quarantine copy cannot be made is settled by the sink first.
mail_chain_postfix_start() {
  pf=$(mktemp -d /tmp/velmoran-postfix-XXXXXX)
  chmod 755 "$pf"
  mkdir -p "$pf/conf" "$pf/queue" "$pf/data" "$pf/vmail"
  chown postfix: "$pf/data"
  chown nobody: "$pf/vmail"
  in=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$pf/conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
maillog_file = $pf/maillog
maillog_file_prefixes = /tmp
myhostname = mail.example.test
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
alias_maps =
alias_database =
mynetworks = 127.0.0.0/8
default_transport = error:no outside delivery here
virtual_mailbox_domains = example.test outside.test
virtual_mailbox_base = $pf/vmail
virtual_mailbox_maps = texthash:$pf/conf/mailboxes
virtual_minimum_uid = 1
virtual_uid_maps = static:$(id -u nobody)
virtual_gid_maps = static:$(id -g nobody)
bounce_size_limit = 1
delay_warning_time = 0h
maximal_queue_lifetime = 5d
bounce_queue_lifetime = 5d
CONF
  [ "${1:-}" = unfiltered ] || echo "content_filter = scanfilter:[127.0.0.1]:10025" >>"$pf/conf/main.cf"
  printf 'ann@example.test ann/\nbob@outside.test bob/\n' >"$pf/conf/mailboxes"
  {
    grep -E '^[a-z]' /etc/postfix/master.cf | awk '$2 != "inet"'
    echo "127.0.0.1:$in inet n - n - - smtpd"
    echo "scanback unix - - n - - smtpd -o content_filter= -o smtpd_authorized_xforward_hosts=127.0.0.0/8" \
      "-o receive_override_options=no_unknown_recipient_checks,no_header_body_checks"
    echo "scanfilter unix - - n - 4 smtp -o smtp_send_xforward_command=yes"
  } >"$pf/conf/master.cf"
  "$reg" add 'HKLM\SOFTWARE\Velmoran\Standins\SMTPSVC' /v BackSocket /t REG_SZ \
    /d "$pf/queue/private/scanback" >/dev/null
  /usr/sbin/postfix -c "$pf/conf" start 2>&1
}

mail_chain_postfix_stop() {
  /usr/sbin/postfix -c "$pf/conf" stop 2>&1
  rm -rf "$pf"
  pf=
}
