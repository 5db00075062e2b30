// Evaluates requests with @cloud-copilot/iam-simulate, the way AWS documents
// policy evaluation (identity policies, permission boundaries, resource
// policies, every condition operator). A test tool only: it is installed into
// the checkout's third_party/test-tools by tools/deps, never shipped.
//
//   node tests/iam/simulate.mjs MODULE_DIR < cases.json > verdicts.json
//
// Reads {"cases": [{"id", "principal", "action", "resource", "account",
// "context", "identity": [policy...], "boundary": [policy...],
// "resourcePolicy": policy|null}]} and writes, in the same order,
// [{"id", "result": "Allowed"|"ExplicitlyDenied"|"ImplicitlyDenied"|"Error",
//   "detail"}]; a request the simulator refuses to evaluate (an action it does
// not know, a context key the action does not take, a resource of the wrong
// type) is an "Error" with its reasons, never a verdict.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'

const moduleDir = process.argv[2]
const entry = join(moduleDir, '@cloud-copilot', 'iam-simulate', 'dist', 'esm', 'index.js')
const { runSimulation, runUnsafeSimulation } = await import(pathToFileURL(entry).href)

const input = JSON.parse(readFileSync(0, 'utf8'))
const out = []
for (const c of input.cases) {
  const simulation = {
    request: {
      principal: c.principal,
      action: c.action,
      resource: { resource: c.resource, accountId: c.account },
      contextVariables: c.context || {},
    },
    identityPolicies: (c.identity || []).map((policy, i) => ({ name: `identity-${i}`, policy })),
    serviceControlPolicies: [],
    resourceControlPolicies: [],
  }
  if (c.boundary && c.boundary.length) {
    simulation.permissionBoundaryPolicies = c.boundary.map((policy, i) => ({ name: `boundary-${i}`, policy }))
  }
  if (c.resourcePolicy) simulation.resourcePolicy = c.resourcePolicy
  let answer
  try {
    if (c.unchecked) {
      out.push({ id: c.id, result: runUnsafeSimulation(simulation, {}), detail: 'unchecked' })
      continue
    }
    answer = await runSimulation(simulation, {})
  } catch (e) {
    out.push({ id: c.id, result: 'Error', detail: String(e && e.stack || e) })
    continue
  }
  if (answer.resultType === 'error') {
    out.push({ id: c.id, result: 'Error', detail: JSON.stringify(answer.errors) })
  } else {
    out.push({ id: c.id, result: answer.overallResult, detail: '' })
  }
}
process.stdout.write(JSON.stringify(out))
