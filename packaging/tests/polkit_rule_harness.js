// Runs the package's polkit rule the way polkitd does, for each case of a table, with polkit's
// objects stood in for: the action's details, the subject, and `polkit.spawn` answering `id -u`.
// Usage: node polkit_rule_harness.js RULE-FILE CASES-JSON; prints the answers as a JSON array.
"use strict";
const fs = require("fs");
const vm = require("vm");

const rule = fs.readFileSync(process.argv[2], "utf8");
const cases = JSON.parse(process.argv[3]);
const answers = cases.map((c) => {
  let added = null;
  const polkit = {
    Result: { NO: "no", YES: "yes", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null },
    addRule: (f) => { added = f; },
    spawn: (argv) => {
      if (argv.length !== 4 || argv[0] !== "/usr/bin/id" || argv[1] !== "-u" || argv[2] !== "--")
        throw new Error("unexpected program: " + JSON.stringify(argv));
      if (!(argv[3] in c.uids)) throw new Error("id: no such user");
      return c.uids[argv[3]] + "\n";
    },
  };
  vm.runInNewContext(rule, { polkit });
  const action = { id: c.action, lookup: (key) => c.details[key] };
  const answer = added(action, { user: c.user, local: c.local, active: c.active });
  return answer === undefined ? null : answer;
});
process.stdout.write(JSON.stringify(answers));
