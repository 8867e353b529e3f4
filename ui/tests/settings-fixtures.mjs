// Shared answers for the settings window's page tests: a settings view with
// provider presets, voices, a Hearthstone status and a packs state.
import { openPage } from './support/harness.mjs';

export const PROVIDERS = {
  deepseek: {
    name: 'DeepSeek',
    baseURL: 'https://api.deepseek.com/v1',
    model: 'deepseek-chat',
    visionModel: '',
    models: [
      { id: 'deepseek-chat', label: 'DeepSeek V3' },
      { id: 'deepseek-reasoner', label: 'DeepSeek R1' },
    ],
    visionModels: [],
  },
  qwen: {
    name: '通义千问',
    baseURL: 'https://dashscope.aliyuncs.com/compatible-mode/v1',
    model: 'qwen-plus',
    visionModel: 'qwen-vl-max',
    models: [{ id: 'qwen-plus', label: 'Qwen Plus' }, { id: 'qwen-max', label: '' }],
    visionModels: [{ id: 'qwen-vl-max', label: 'Qwen VL Max' }],
  },
  custom: { name: '自定义', baseURL: '', model: '', visionModel: '', models: [], visionModels: [] },
};

export function view(over = {}) {
  const base = {
    verbosity: 'standard',
    voice: 'neural:xiaoyi',
    rate: 1.0,
    volume: 0.9,
    muted: false,
    llm: {
      provider: 'deepseek',
      baseURL: 'https://api.deepseek.com/v1',
      model: 'deepseek-chat',
      visionModel: '',
      mode: 'server',
      hasKey: false,
      keyVolatile: false,
    },
    server: { url: 'https://corvenna.example', registrationCode: '', loggedIn: false, username: '' },
    features: {
      heroPick: true,
      combatPlan: true,
      review: true,
      genericHp: true,
      genericScene: false,
      genericStuck: true,
      detectGames: true,
    },
    overlay: { hidden: false },
  };
  return { ...base, ...over };
}

export const VOICES = [
  { id: 'neural:xiaoyi', name: '晓伊', engine: 'neural', group: '', gender: 'Female', lang: 'zh-CN', ready: true },
  { id: 'neural:yunjian', name: '云健', engine: 'neural', group: '', gender: 'Male', lang: 'zh-CN', ready: false },
  {
    id: 'sys:huihui',
    name: 'Microsoft Huihui Desktop',
    engine: 'system',
    group: '',
    gender: 'Female',
    lang: 'zh-CN',
    ready: true,
  },
  { id: '', name: 'Microsoft Kangkang', engine: 'system', group: '', gender: 'Male', lang: '', ready: true },
];

export const HS_OK = {
  installDir: 'C:\\Program Files (x86)\\Hearthstone',
  logConfig: { ok: true, exists: true, file: 'C:\\Users\\u\\AppData\\Local\\Blizzard\\Hearthstone\\log.config' },
  latestLog: 'C:\\Program Files (x86)\\Hearthstone\\Logs\\Hearthstone_2024_05_01_20_15_03\\Power.log',
};

export const PACKS = {
  packs: [
    { id: 'hearthstone', tier: 'L2', name: '炉石传说', version: '1.0.0', fallback: false, source: 'builtin', description: '酒馆战棋深度适配' },
    { id: 'generic', tier: 'L0', name: '通用', version: '1.0.0', fallback: true, source: 'builtin', description: '没有适配包的游戏' },
  ],
  syncing: false,
  lastSync: 0,
  keyId: '',
  keyMismatch: false,
};

export function merge(base, patch) {
  const out = { ...base };
  for (const [k, v] of Object.entries(patch || {})) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && base[k] && typeof base[k] === 'object' ? merge(base[k], v) : v;
  }
  return out;
}

/** Answers for every channel the page asks at start; settings:set merges into a running view. */
export function startAnswers(over = {}) {
  let current = view();
  return {
    'game:current': { detection: '已开启', game: null },
    'tts:voices': VOICES,
    'log:get': [],
    'status:get': { title: 'Corvenna', badge: '', text: '待命中', live: false, warn: false },
    'settings:get': { ...view(), providers: PROVIDERS },
    'hs:status': HS_OK,
    'server:status': { backend: {}, packs: PACKS },
    'hs:logs': [],
    'settings:set': (args) => (current = merge(current, args[0])),
    ...over,
  };
}

/** Opens the settings page at the window's size and waits for its start-up requests. */
export async function openSettings(browser, { answers = {}, hash = '', ...rest } = {}) {
  const h = await openPage(browser, 'settings.html' + hash, {
    answers: startAnswers(answers),
    viewport: { width: 900, height: 760 },
    ...rest,
  });
  await h.waitForCall('invoke', 'hs:logs');
  await h.settle();
  return h;
}

/** Fires many events in one go (faster than h.emit one by one). */
export async function emitMany(h, event, payloads) {
  await h.emit(event, payloads[0]);
  await h.page.evaluate(([e, ps]) => ps.forEach((p) => window.__cvFake.emit(e, p)), [event, payloads.slice(1)]);
  await h.settle();
}

export const text = (h, sel) => h.page.locator(sel).first().textContent();
export const texts = (h, sel) => h.page.locator(sel).allTextContents();
export const visible = (h, sel) => h.page.locator(sel).first().isVisible();
export const classes = (h, sel) => h.page.locator(sel).first().getAttribute('class');
