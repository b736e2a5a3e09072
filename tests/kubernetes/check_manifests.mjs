// Checks the manifests in deploy/kubernetes without a cluster, then shows that each check rejects
// a broken copy of them.
//
//   node check_manifests.mjs DIR     (run.sh installs the packages and calls it)
//
// Three checks, each catching what the others let through:
// - schema: every object against the OpenAPI schema of its kind (kubernetes-models): unknown
//   kinds, wrong types, missing required fields. The schema admits fields it does not know.
// - round trip: every object through the typed models of the Kubernetes client library and back.
//   A field the API does not know (a misspelling such as readOnlyRootFileSystem) is lost on the
//   way, and the loss is reported where it happened.
// - consistency: rules across fields and objects that the API server or the cluster enforces
//   and no schema can: selectors that find the pods, ports that exist, a preStop sleep that fits
//   in the grace period, and a rollout whose pods fit on a small cluster.
import fs from "node:fs";
import path from "node:path";
import yaml from "js-yaml";
import * as client from "@kubernetes/client-node";

// --- loading

function readManifests(dir) {
  const files = new Map();
  for (const name of fs.readdirSync(dir).sort()) {
    // What `kubectl apply -f DIR` reads.
    if (/\.(ya?ml|json)$/.test(name) || name === "site.Containerfile") {
      files.set(name, fs.readFileSync(path.join(dir, name), "utf8"));
    }
  }
  return files;
}

// Every object of every file, as { file, index, text, object }; a file that does not parse is one
// problem.
function parseAll(files, problems) {
  const objects = [];
  for (const [file, text] of files) {
    if (!/\.(ya?ml|json)$/.test(file)) continue;
    try {
      const docs = yaml.loadAll(text).filter((doc) => doc !== null && doc !== undefined);
      docs.forEach((object, index) => objects.push({ file, index, object }));
    } catch (error) {
      problems.push({ check: "yaml", where: file, message: error.message.split("\n")[0] });
    }
  }
  return objects;
}

const label = ({ file, object }) => `${file}: ${object?.kind ?? "?"}/${object?.metadata?.name ?? "?"}`;

// --- schema

async function checkSchema(objects, problems) {
  for (const entry of objects) {
    const { apiVersion, kind } = entry.object ?? {};
    let model;
    try {
      model = (await import(`kubernetes-models/${apiVersion}`))[kind];
    } catch {
      model = undefined;
    }
    if (typeof model !== "function") {
      problems.push({ check: "schema", where: label(entry), message: `unknown kind ${apiVersion} ${kind}` });
      continue;
    }
    try {
      new model(entry.object).validate();
    } catch (error) {
      problems.push({ check: "schema", where: label(entry), message: error.message });
    }
  }
}

// --- round trip

// Paths where `after` differs from `before`: fields lost or changed on the way.
function differences(before, after, at = "") {
  if (before === after) return [];
  if (typeof before !== "object" || typeof after !== "object" || before === null || after === null ||
      Array.isArray(before) !== Array.isArray(after)) {
    return [`${at || "/"}: ${JSON.stringify(before)} came back as ${JSON.stringify(after)}`];
  }
  const keys = new Set([...Object.keys(before), ...Object.keys(after)]);
  return [...keys].flatMap((key) => {
    if (!(key in after)) return [`${at}/${key}: not a field of the API (dropped)`];
    if (!(key in before)) return [`${at}/${key}: added on the way`];
    return differences(before[key], after[key], `${at}/${key}`);
  });
}

function checkRoundTrip(objects, problems) {
  for (const entry of objects) {
    let back;
    try {
      back = yaml.load(client.dumpYaml(client.loadYaml(yaml.dump(entry.object))));
    } catch (error) {
      problems.push({ check: "round trip", where: label(entry), message: error.message });
      continue;
    }
    for (const message of differences(entry.object, back)) {
      problems.push({ check: "round trip", where: label(entry), message });
    }
  }
}

// --- consistency

// What a rollout may ask for: a one-node laptop cluster (kind, minikube) with 2 CPUs, whose own
// pods already ask for about 0.95 CPU (kind: API server 250m, controller manager 200m, etcd,
// scheduler and kindnet 100m each, two CoreDNS 100m each) and some 300 MiB.
const smallCluster = { cpu: 1, memory: 1024 * 2 ** 20 };

const quantityUnits = { m: 1e-3, k: 1e3, M: 1e6, G: 1e9, T: 1e12, Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40 };

// A resource quantity ("100m", "1", "0.5", "128Mi") as a number; NaN when it is not one.
function quantity(value) {
  const match = /^([0-9.]+)([a-zA-Z]*)$/.exec(String(value ?? ""));
  if (!match || (match[2] && !(match[2] in quantityUnits))) return NaN;
  return Number(match[1]) * (match[2] ? quantityUnits[match[2]] : 1);
}

// Pods that run at once during a rollout: the replicas and the surge (an absolute number, or a
// share of the replicas rounded up, 25% unless set).
function rolloutPods(spec) {
  const replicas = spec.replicas ?? 1;
  if (spec.strategy?.type === "Recreate") return replicas;
  const surge = spec.strategy?.rollingUpdate?.maxSurge ?? "25%";
  const extra = typeof surge === "string" && surge.endsWith("%") ? Math.ceil((replicas * parseFloat(surge)) / 100) : Number(surge);
  return replicas + extra;
}

// What one pod asks the scheduler for: the containers' requests (a limit alone stands for the
// request, as the API server fills it in).
function podRequests(pod) {
  const sum = { cpu: 0, memory: 0 };
  for (const container of pod.containers ?? []) {
    for (const resource of Object.keys(sum)) {
      sum[resource] += quantity(container.resources?.requests?.[resource] ?? container.resources?.limits?.[resource] ?? 0);
    }
  }
  return sum;
}

const matches = (selector, labels) =>
  Object.entries(selector?.matchLabels ?? {}).every(([key, value]) => labels?.[key] === value);

function checkConsistency(objects, problems) {
  const all = objects.map((entry) => ({ ...entry, object: entry.object ?? {} }));
  const deployments = all.filter((entry) => entry.object.kind === "Deployment");
  const report = (entry, message) => problems.push({ check: "consistency", where: label(entry), message });

  for (const entry of deployments) {
    const spec = entry.object.spec ?? {};
    const pod = spec.template?.spec ?? {};
    const podLabels = spec.template?.metadata?.labels;
    if (!matches(spec.selector, podLabels)) report(entry, "the selector does not match the pod template's labels");
    const grace = pod.terminationGracePeriodSeconds ?? 30;
    for (const container of pod.containers ?? []) {
      const ports = new Set((container.ports ?? []).flatMap((port) => [port.name, port.containerPort]));
      for (const probe of ["readinessProbe", "livenessProbe", "startupProbe"]) {
        const action = container[probe]?.httpGet ?? container[probe]?.tcpSocket;
        if (action && !ports.has(action.port)) report(entry, `${container.name}: ${probe} port ${action.port} is not a container port`);
      }
      const sleep = container.lifecycle?.preStop?.sleep?.seconds;
      if (sleep !== undefined && !(sleep < grace)) {
        report(entry, `${container.name}: the preStop sleep (${sleep} s) must end within terminationGracePeriodSeconds (${grace} s)`);
      }
    }
    const pods = rolloutPods(spec);
    const requests = podRequests(pod);
    for (const [resource, budget] of Object.entries(smallCluster)) {
      const total = pods * requests[resource];
      if (!(total <= budget)) {
        const shown = (amount) => (resource === "memory" ? `${amount / 2 ** 20} MiB` : `${amount} CPU`);
        report(entry, `a rollout runs ${pods} pods that ask for ${shown(total)} in all, more than the ${shown(budget)} a 2-CPU laptop cluster has left`);
      }
    }
  }

  // Every Service, budget and autoscaler must find the Deployment's pods.
  const podsOf = (entry) => entry.object.spec?.template?.metadata?.labels;
  const containerPorts = (entry) =>
    (entry.object.spec?.template?.spec?.containers ?? []).flatMap((c) => (c.ports ?? []).flatMap((p) => [p.name, p.containerPort]));
  for (const entry of all) {
    const { kind, spec = {} } = entry.object;
    if (kind === "Service") {
      const served = deployments.filter((d) => spec.selector && matches({ matchLabels: spec.selector }, podsOf(d)));
      if (served.length === 0) report(entry, "the selector matches the pods of no Deployment");
      for (const port of spec.ports ?? []) {
        const target = port.targetPort ?? port.port;
        if (served.length && !served.every((d) => containerPorts(d).includes(target))) report(entry, `targetPort ${target} is not a container port`);
      }
    } else if (kind === "PodDisruptionBudget") {
      if (!deployments.some((d) => matches(spec.selector, podsOf(d)))) report(entry, "the selector matches the pods of no Deployment");
    } else if (kind === "HorizontalPodAutoscaler") {
      const target = spec.scaleTargetRef ?? {};
      if (!all.some((e) => e.object.kind === target.kind && e.object.metadata?.name === target.name)) {
        report(entry, `scaleTargetRef ${target.kind}/${target.name} is not in the manifests`);
      }
    }
  }
}

// --- the site recipe

// site.Containerfile must copy named parts of the build context, never all of it: the context is
// the site's folder, with its .git, editor files and the recipe itself, and depot serves whatever
// lands in its web folder. Sources are the arguments of COPY and ADD before the destination,
// options (--chown, --from of another stage) left out.
function checkRecipe(files, problems) {
  const text = files.get("site.Containerfile");
  if (text === undefined) return;
  const report = (message) => problems.push({ check: "recipe", where: "site.Containerfile", message });
  const instructions = text.replace(/\\\n/g, " ").split("\n").map((line) => line.trim())
    .filter((line) => /^(COPY|ADD)\s/i.test(line));
  if (instructions.length === 0) report("copies nothing into the image");
  for (const line of instructions) {
    const words = line.split(/\s+/).slice(1);
    if (words.some((word) => /^--from=/i.test(word))) continue;
    const sources = words.filter((word) => !word.startsWith("--")).slice(0, -1);
    for (const source of sources) {
      const cleaned = source.replace(/^(\.\/)+/, "").replace(/\/+$/, "");
      if (cleaned === "" || cleaned === "." || /[*?[]/.test(cleaned.split("/")[0])) {
        report(`"${line}" copies the whole build context (.git, editor files, the recipe) to be served`);
      }
    }
  }
}

// --- all checks on one set of files

async function check(files) {
  const problems = [];
  const objects = parseAll(files, problems);
  await checkSchema(objects, problems);
  checkRoundTrip(objects, problems);
  checkConsistency(objects, problems);
  checkRecipe(files, problems);
  return problems;
}

// Broken copies: one change in one file each, and the check that must reject it. A change whose
// text is no longer found exactly once fails, so this list follows the manifests.
const mutations = [
  { name: "a misspelt field", file: "deployment.yaml",
    from: "readOnlyRootFilesystem: true", to: "readOnlyRootFileSystem: true", rejectedBy: "round trip" },
  { name: "a number written as text", file: "deployment.yaml",
    from: "seconds: 10", to: 'seconds: "10"', rejectedBy: "schema" },
  { name: "a required field missing", file: "horizontalpodautoscaler.yaml",
    from: "  maxReplicas: 12\n", to: "", rejectedBy: "schema" },
  { name: "an unknown kind", file: "poddisruptionbudget.yaml",
    from: "kind: PodDisruptionBudget", to: "kind: PodDisruptionBuget", rejectedBy: "schema" },
  { name: "a grace period shorter than the preStop sleep", file: "deployment.yaml",
    from: "terminationGracePeriodSeconds: 15", to: "terminationGracePeriodSeconds: 5", rejectedBy: "consistency" },
  { name: "a whole core requested per pod", file: "deployment.yaml",
    from: "requests:\n              cpu: 100m", to: 'requests:\n              cpu: "1"', rejectedBy: "consistency" },
  { name: "a Service that selects no pods", file: "service.yaml",
    from: "  selector:\n    app.kubernetes.io/name: depot\n", to: "  selector:\n    app: depot\n", rejectedBy: "consistency" },
  { name: "a site recipe that copies the whole build context", file: "site.Containerfile",
    from: "COPY web/ web/", to: "COPY . web/", rejectedBy: "recipe" },
  { name: "a site recipe that copies every top-level entry", file: "site.Containerfile",
    from: "COPY web/ web/", to: "COPY --chown=65532 ./* web/", rejectedBy: "recipe" },
];

function count(haystack, needle) {
  return needle === "" ? 0 : haystack.split(needle).length - 1;
}

async function main() {
  const dir = process.argv[2];
  if (!dir) {
    console.error("usage: node check_manifests.mjs DIR");
    process.exit(2);
  }
  const files = readManifests(dir);
  let passed = 0;
  let failed = 0;
  const result = (ok, text) => {
    ok ? passed++ : failed++;
    console.log(`${ok ? "ok  " : "FAIL"} ${text}`);
  };

  const expected = ["deployment.yaml", "service.yaml", "poddisruptionbudget.yaml", "horizontalpodautoscaler.yaml",
    "site.Containerfile"];
  const missing = expected.filter((name) => !files.has(name));
  result(missing.length === 0, missing.length ? `manifests missing: ${missing.join(", ")}` : `${files.size} manifest files`);

  const problems = await check(files);
  result(problems.length === 0, "the manifests pass the schema, round-trip and consistency checks");
  for (const p of problems) console.log(`     ${p.check}: ${p.where}: ${p.message}`);

  for (const m of mutations) {
    const text = files.get(m.file) ?? "";
    if (count(text, m.from) !== 1) {
      result(false, `broken copy (${m.name}): ${JSON.stringify(m.from)} is not in ${m.file} exactly once`);
      continue;
    }
    const broken = new Map(files).set(m.file, text.replace(m.from, m.to));
    const found = await check(broken);
    const ours = found.filter((p) => p.check === m.rejectedBy);
    result(ours.length > 0, `broken copy (${m.name}) is rejected by the ${m.rejectedBy} check`);
    for (const p of found) console.log(`     ${p.check}: ${p.where}: ${p.message.split("\n")[0]}`);
  }

  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

await main();
