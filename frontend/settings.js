// Settings: the page's normalised copy of the back end's settings.
// The settings dialog and the idle lock build on this.
'use strict';

const aiProviderTemplates = {
  custom: { labelKey: 'aiProviderCustom', baseURL: 'https://api.openai.com/v1', model: '' },
  deepseek: { labelKey: 'aiProviderDeepSeek', baseURL: 'https://api.deepseek.com', model: 'deepseek-v4-pro' },
  openai: { labelKey: 'aiProviderOpenAI', baseURL: 'https://api.openai.com/v1', model: 'gpt-5.5' },
};

function positiveNumber(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback;
}

function normalizeAISettings(value) {
  const ai = value && typeof value === 'object' ? value : {};
  const provider = ai.provider ? String(ai.provider) : 'custom';
  const template = Object.prototype.hasOwnProperty.call(aiProviderTemplates, provider)
    ? aiProviderTemplates[provider]
    : aiProviderTemplates.custom;
  return {
    provider,
    enabled: ai.enabled === true,
    baseURL: ai.baseURL ? String(ai.baseURL) : template.baseURL,
    model: ai.model ? String(ai.model) : template.model,
    maxContextBytes: positiveNumber(ai.maxContextBytes, 12000),
    apiKeyConfigured: ai.apiKeyConfigured === true,
  };
}

function normalizeSettings(value) {
  const s = value && typeof value === 'object' ? value : {};
  return {
    theme: s.theme ? String(s.theme) : 'dark',
    fontFamily: s.fontFamily ? String(s.fontFamily) : 'JetBrains Mono, Menlo, Consolas, monospace',
    fontSize: positiveNumber(s.fontSize, 13),
    scrollbackPolicy: positiveNumber(s.scrollbackPolicy, 50000),
    defaultShell: s.defaultShell ? String(s.defaultShell) : '',
    dataDir: s.dataDir ? String(s.dataDir) : '',
    blockedCommandRuleIDs: Array.isArray(s.blockedCommandRuleIDs) ? s.blockedCommandRuleIDs.slice() : [],
    appLockEnabled: s.appLockEnabled === true,
    appLockTimeoutSeconds: positiveNumber(s.appLockTimeoutSeconds, 300),
    appLockPasswordHash: s.appLockPasswordHash ? String(s.appLockPasswordHash) : '',
    ai: normalizeAISettings(s.ai),
  };
}

async function loadSettings() {
  const answer = await callBridge('GetSettings');
  state.settings = normalizeSettings(answer);
  callPageFunction('renderDangerRules');
  callPageFunction('renderAIControls');
  callPageFunction('syncLockTimer');
}
