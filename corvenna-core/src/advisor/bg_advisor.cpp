#include "advisor/bg_advisor.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "hearthstone/card_db.h"
#include "hearthstone/card_labels.h"
#include "base/text.h"

namespace cv {

namespace {

constexpr int64_t kReviewDelayMs = 45'000;
constexpr int64_t kHeroNameWaitMs = 1'000;

std::string num(int64_t v) { return std::to_string(v); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

nlohmann::json opt_json(const std::optional<int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

std::vector<std::string> key_card_names(const std::vector<KeyCard>& cards) {
  std::vector<std::string> names;
  for (const auto& k : cards) names.push_back(k.name);
  return names;
}

// "第 N 回合到三本，第 M 回合到五本。" from the timeline, or empty. A record
// holds the tier at its turn's start, so a tier it shows first was reached
// during the turn before; one first shown by the game's end, during the last
// recorded turn. A tier held at the first record was reached before the log
// began (a reconnect) and is left out.
std::string milestone_part(const std::vector<TurnRecord>& timeline, int64_t final_tier) {
  std::vector<std::string> parts;
  const auto milestone = [&](int64_t tier, const char* label) {
    if (timeline.empty() || timeline.front().tier >= tier) return;
    int64_t turn = timeline.back().turn;
    if (final_tier < tier) turn = 0;
    for (size_t i = 1; i < timeline.size(); ++i) {
      if (timeline[i].tier < tier) continue;
      turn = timeline[i].turn - 1;
      break;
    }
    if (turn > 0) parts.push_back("第 " + num(turn) + " 回合到" + label);
  };
  milestone(3, "三本");
  milestone(5, "五本");
  return parts.empty() ? "" : join_texts(parts, "，") + "。";
}

}  // namespace

nlohmann::json snapshot_json(const BgSnapshot& s) {
  nlohmann::json j = nlohmann::json::object();
  j["mode"] = s.mode;
  j["turn"] = s.turn;
  j["phase"] = s.phase;
  j["hero"] = s.hero;
  j["hp"] = s.hp;
  j["tavernTier"] = s.tavern_tier;
  j["gold"] = s.gold;
  j["upgradeCost"] = opt_json(s.upgrade_cost);
  j["board"] = s.board;
  j["hand"] = s.hand;
  j["shop"] = s.shop;
  j["boardRaces"] = s.board_races;
  j["suggestedComp"] = opt_json(s.suggested_comp);
  j["nextOpponent"] = opt_json(s.next_opponent);
  j["lobby"] = s.lobby;
  return j;
}

TurnRecord turn_record(const BgState& s) {
  TurnRecord r;
  for (const auto& m : s.board) r.board.push_back((m.golden ? "金色" : "") + minion_label(m));
  r.turn = s.turn;
  r.tier = s.me.tech_level;
  r.hp = s.me.health + s.me.armor;
  r.gold = s.me.gold;
  return r;
}

std::vector<std::string> minion_list_text(const std::vector<BgMinion>& minions) {
  std::vector<std::string> out;
  for (const auto& m : minions) {
    std::string e = (m.golden ? "金色" : "") + minion_label(m) + "(" + num(m.tech_level) + "星 " + num(m.attack) + "/" +
                    num(m.health);
    if (m.taunt) e += " 嘲讽";
    if (m.divine_shield) e += " 圣盾";
    if (m.reborn) e += " 复生";
    out.push_back(e + ")");
  }
  return out;
}

std::optional<std::string> lobby_line(const BgLobbyPlayer& p) {
  if (p.is_me) return std::nullopt;
  const std::string status = p.dead ? "已出局" : num(p.health + p.armor) + "血 " + num(p.tech_level) + "本";
  return num(p.place) + "." + hero_label(p.hero_name, p.hero_card_id) + " " + status;
}

std::optional<GameIdentity> game_identity(const Game& game, const BgState& s) {
  if (!game.game_entity_id || s.me.entity_id == 0 || s.phase == BgPhase::HeroPick) return std::nullopt;
  GameIdentity id;
  id.game_entity_id = *game.game_entity_id;
  for (const auto& p : game.players) id.players.push_back({p.entity_id, p.player_id, p.account_hi});
  std::sort(id.players.begin(), id.players.end(),
            [](const GameIdentity::Player& a, const GameIdentity::Player& b) { return a.entity_id < b.entity_id; });
  id.hero_entity_id = s.me.entity_id;
  id.hero_card_id = s.me.hero_card_id;
  for (const auto& p : s.lobby)
    if (!p.is_me) id.lobby.emplace_back(p.player_id, p.hero_card_id);
  std::sort(id.lobby.begin(), id.lobby.end());
  return id;
}

BgAdvisor::BgAdvisor() : BgAdvisor(nlohmann::json::object()) {}

BgAdvisor::BgAdvisor(const nlohmann::json& rules) { set_rules(rules); }

void BgAdvisor::set_rules(const nlohmann::json& rules) {
  tempo_curve = tempo_curve_from_rules(rules);
  const nlohmann::json* r = nullptr;
  if (rules.is_object()) {
    const auto it = rules.find("routes");
    if (it != rules.end()) r = &*it;
  }
  routes = routes_from_rules(r);
  // The pools are drawn from the routes.
  route_pools.reset();
}

void BgAdvisor::reset() {
  auto curve = std::move(tempo_curve);
  auto kept_routes = std::move(routes);
  auto rules = std::move(pending_rules);
  *this = BgAdvisor();
  tempo_curve = std::move(curve);
  routes = std::move(kept_routes);
  pending_rules = std::move(rules);
}

void BgAdvisor::on_event(const PowerEvent& event, const Game* game, const CardDb& cards, int64_t now_ms,
                         std::vector<AdvisorOutput>& out) {
  std::visit(Overloaded{
                 [&](const power_event::GameCreated&) {
                   auto carried = unfinished_game();
                   reset();
                   previous_game = std::move(carried);
                   if (pending_rules) {
                     const auto rules = std::move(pending_rules);
                     pending_rules.reset();
                     set_rules(*rules);
                   }
                   out.push_back(advisor_out::NewGame{});
                 },
                 [&](const power_event::GameType&) { in_battlegrounds = is_battlegrounds_game(game); },
                 [&](const power_event::GameEntityTag& e) {
                   if (in_battlegrounds) on_game_tag(e.tag, e.value, game, cards, out);
                 },
                 [&](const power_event::BlockStart& e) {
                   if (e.block_type == "ATTACK" && in_battlegrounds && game) on_attack(*game, cards);
                 },
                 [&](const power_event::GameComplete&) {
                   if (in_battlegrounds && game) on_game_complete(*game, cards, now_ms, out);
                 },
                 [](const auto&) {},
             },
             event);
}

void BgAdvisor::on_game_tag(const std::string& tag, const std::string& value, const Game* game,
                            const CardDb& cards, std::vector<AdvisorOutput>& out) {
  if (previous_game && game) {
    // A reconnect's first shown steps must reach the game it continues.
    auto held = std::move(state);
    state = derive(game, cards);
    if (state) continue_previous_game(*game);
    if (previous_game) state = std::move(held);
  }
  if (tag == "STATE" && value == "COMPLETE") {
    take_review(out);
  } else if (tag == "STEP" && value == "MAIN_ACTION") {
    // The recruit phase is on screen now: the held turn tips may go.
    if (in_combat.value_or(true)) {
      in_combat = false;
      flush_tips(out);
    }
  } else if ((tag == "BOARD_VISUAL_STATE" && value == "2") ||
             (tag == "TURN" && combat_turn_value(value) && !(game && game->combat_board_seen))) {
    // The model runs ahead of the shown lines, so a game that shows
    // BOARD_VISUAL_STATE 2 has it by its first combat's TURN: that game is
    // told by it alone, as before.
    if (in_combat != true) ++combat_count;
    in_combat = true;
    plan_request(game, cards, out);
  }
}

std::optional<BgState> BgAdvisor::derive(const Game* game, const CardDb& cards) {
  auto s = bg_state(game, cards);
  if (!s) return s;
  // Some clients take the tier-up button away for each combat and make a new
  // one at the next recruit: its cost stays what it was while the tier does.
  if (s->upgrade_cost) {
    known_upgrade = std::make_pair(s->me.tech_level, *s->upgrade_cost);
  } else if (known_upgrade && known_upgrade->first == s->me.tech_level && s->me.tech_level < 6) {
    s->upgrade_cost = known_upgrade->second;
  }
  return s;
}

void BgAdvisor::on_attack(const Game& game, const CardDb& cards) {
  const auto s = derive(&game, cards);
  if (!s || s->phase != BgPhase::Combat || s->turn == attack_turn || s->combat_opponent_id == 0) return;
  // Only the first attack of a combat: the warband is whole then.
  attack_turn = s->turn;
  opponent_boards[s->combat_opponent_id] = {s->opponent_board, s->turn};
  if (!timeline.empty() && timeline.back().turn == s->turn) {
    std::optional<std::string> name;
    for (const auto& p : s->lobby) {
      if (p.player_id == s->combat_opponent_id) {
        name = hero_label(p.hero_name, p.hero_card_id);
        break;
      }
    }
    timeline.back().opponent = name;
  }
}

void BgAdvisor::on_game_complete(const Game& game, const CardDb& cards, int64_t now_ms,
                                 std::vector<AdvisorOutput>& out) {
  const auto s = derive(&game, cards);
  if (!s) return;
  const int64_t place = s->me.place;  // 0 when the game never said
  Tip tip;
  tip.text = "本局结束，第 " + num(place) + " 名" + (place >= 1 && place <= 4 ? "，进前四了" : "") + "。" + milestone_part(timeline, s->me.tech_level);
  const std::string hero = known_name(s->me.hero_name, s->me.hero_card_id);
  tip.detail = (hero.empty() ? std::string() : "英雄 " + hero + "，") + "共 " + num(s->turn) + " 回合，三连 " + num(s->me.triples) + " 次。";
  tip.key = "review";
  tip.p = TipPriority::P3;
  over = true;
  previous_game.reset();
  pending_review = std::make_pair(std::move(tip), *snapshot(&*s));
  review_place = place;
  review_due_ms = now_ms + kReviewDelayMs;
  // No combat or recruit step was ever shown: nothing more will come to release it.
  if (!in_combat) take_review(out);
}

void BgAdvisor::plan_request(const Game* game, const CardDb& cards, std::vector<AdvisorOutput>& out) {
  // The shown combat is the one of the last recruit step the model ended:
  // the model runs ahead of the shown lines, so what it holds now may be the
  // combat's copies, the next shop or the game's end.
  // Without a recruit step's end seen, the last state is all there is.
  const BgState* fight = fight_state ? &*fight_state : state ? &*state : nullptr;
  if (!fight || fight->turn < 3 || fight->turn == plan_turn) return;
  if (!game || game->complete) return;
  // Out in this very fight (the model is there already): no plan to give.
  const auto now = bg_state(game, cards);
  const int64_t hp = fight->me.health + fight->me.armor;
  if (now && (now->phase == BgPhase::Over || (hp > 0 && now->me.health + now->me.armor <= 0))) return;
  plan_turn = fight->turn;
  const BgState& s = *fight;
  BgAsk ask;
  ask.fallback = update_comp(s, cards);
  ask.snapshot = snapshot(&s);
  ask.kind = BgAskKind::Plan;
  out.push_back(advisor_out::Ask{std::move(ask)});
}

bool BgAdvisor::hero_names_ready(const BgState& s, int64_t now_ms) {
  // Without the card library the log names the offered heroes in its choice
  // lines, which follow the offers by a moment: rather wait for them than
  // speak card ids, but not for long.
  if (!hero_offers_seen_ms) hero_offers_seen_ms = now_ms;
  const bool named = std::all_of(s.hero_offers.begin(), s.hero_offers.end(),
                                 [](const BgHeroOffer& h) { return h.name != h.card_id; });
  return named || now_ms - *hero_offers_seen_ms >= kHeroNameWaitMs;
}

void BgAdvisor::announce_hero_offers(const BgState& s, int64_t now_ms, std::vector<AdvisorOutput>& out) {
  if (s.phase != BgPhase::HeroPick || s.hero_offers.empty() || hero_offers_shown || !hero_names_ready(s, now_ms))
    return;
  hero_offers_shown = true;
  std::vector<std::string> names;
  for (const auto& h : s.hero_offers) {
    if (auto name = known_name(h.name, h.card_id); !name.empty()) names.push_back(std::move(name));
  }
  const size_t unnamed = s.hero_offers.size() - names.size();
  Tip tip;
  if (names.empty()) {
    tip.text = "有 " + num(static_cast<int64_t>(unnamed)) + " 个英雄可选。";
  } else {
    tip.text = "可选英雄：" + join_texts(names, "、") + (unnamed ? "，还有 " + num(static_cast<int64_t>(unnamed)) + " 个" : "") + "。";
  }
  tip.key = "hero-options";
  tip.p = TipPriority::P2;
  tip.chatty = true;
  tip.turn = s.turn;
  out.push_back(advisor_out::Tip{std::move(tip)});
  BgAsk ask;
  ask.heroes = s.hero_offers;
  ask.kind = BgAskKind::Hero;
  out.push_back(advisor_out::Ask{std::move(ask)});
}

bool BgAdvisor::hero_names_awaited() const {
  return in_battlegrounds && state && hero_offers_seen_ms && !hero_offers_shown;
}

void BgAdvisor::hero_wait_tick(int64_t now_ms, std::vector<AdvisorOutput>& out) {
  // The state as the last lines left it: no line, no new names.
  if (hero_names_awaited()) announce_hero_offers(*state, now_ms, out);
}

void BgAdvisor::refresh(const Game* game, const CardDb& cards, int64_t now_ms, std::vector<AdvisorOutput>& out) {
  if (!game || !in_battlegrounds) return;
  auto derived = derive(game, cards);
  if (!derived) return;
  state = std::move(*derived);
  if (previous_game) continue_previous_game(*game);
  if (auto id = game_identity(*game, *state)) identity = std::move(id);
  const BgState& s = *state;

  announce_hero_offers(s, now_ms, out);

  if (s.phase == BgPhase::Recruit && s.step == "MAIN_ACTION" && s.turn != recorded_turn) turn_start(s, cards, out);

  if (in_combat == false && s.phase == BgPhase::Recruit) {
    std::vector<Tip> tips;
    if (cards.loaded()) triple_tips(s, cards, triple_shown, tips);
    if (auto core = core_card_tip(s, cards, route, triple_shown)) tips.push_back(std::move(*core));
    for (auto& t : tips) {
      t.turn = s.turn;
      out.push_back(advisor_out::Tip{std::move(t)});
    }
  }

  if (pending_review && now_ms >= review_due_ms) take_review(out);
}

void BgAdvisor::turn_start(const BgState& s, const CardDb& cards, std::vector<AdvisorOutput>& out) {
  previous_game.reset();  // a game of its own
  recorded_turn = s.turn;
  triple_shown.clear();
  timeline.push_back(turn_record(s));

  std::vector<Tip> tips;
  auto opp = opponent_tips(s, opponent_boards, danger_warnings);
  if (opp.danger) {
    tips.push_back(std::move(*opp.danger));
  } else if (auto tempo = tempo_tip(s, tempo_curve, tempo_tip_counts)) {
    tips.push_back(std::move(*tempo));
  }
  if (opp.next) tips.push_back(std::move(*opp.next));
  if (auto comp = update_comp(s, cards)) tips.push_back(std::move(*comp));
  // Tips of an earlier turn that never reached the screen are stale now.
  queued_tips = std::move(tips);
  // Derived ahead of the screen while a combat is still shown: hold them.
  if (in_combat == false) flush_tips(out);
}

void BgAdvisor::flush_tips(std::vector<AdvisorOutput>& out) {
  auto tips = std::move(queued_tips);
  queued_tips.clear();
  for (auto& t : tips) {
    if (!t.turn) t.turn = state ? state->turn : 0;
    out.push_back(advisor_out::Tip{std::move(t)});
  }
}

void BgAdvisor::take_review(std::vector<AdvisorOutput>& out) {
  if (!pending_review) return;
  auto [tip, snap] = std::move(*pending_review);
  pending_review.reset();
  if (!tip.turn) tip.turn = state ? state->turn : 0;
  BgAsk ask;
  ask.snapshot = std::move(snap);
  ask.fallback = std::move(tip);
  ask.timeline = timeline;
  ask.placement = review_place;
  ask.kind = BgAskKind::Review;
  handed_review = ask;
  out.push_back(advisor_out::Ask{std::move(ask)});
}

void BgAdvisor::recruit_ended(const Game* game, const CardDb& cards) {
  if (!game || !in_battlegrounds) return;
  auto s = derive(game, cards);
  if (!s || s->phase != BgPhase::Recruit) return;
  // The warband that goes into the fight: no shop, no dead minion (some
  // clients leave the combat's copies in play), at most the seven of a board.
  std::erase_if(s->board, [](const BgMinion& m) { return m.health <= 0; });
  if (s->board.size() > 7) s->board.resize(7);
  s->shop.clear();
  s->shop_spells.clear();
  s->phase = BgPhase::Combat;
  fight_state = std::move(*s);
}

void BgAdvisor::catch_up_began() { heard = Heard{plan_turn, hero_offers_shown, handed_review.has_value()}; }

void BgAdvisor::catch_up_ended(const Game* game, const CardDb& cards, int64_t now_ms, std::vector<AdvisorOutput>& out) {
  if (!game || !in_battlegrounds) return;
  if (game->complete) {
    if (handed_review && !heard.review && !pending_review) out.push_back(advisor_out::Ask{*handed_review});
    return;
  }
  if (state && state->phase == BgPhase::HeroPick && !state->hero_offers.empty() && hero_offers_shown &&
      !heard.hero_offers) {
    hero_offers_shown = false;
    announce_hero_offers(*state, now_ms, out);
  }
  if (in_combat == true && fight_state && plan_turn == fight_state->turn && plan_turn != heard.plan_turn) {
    // Said while catching up, so never heard.
    plan_turn = -1;
    plan_request(game, cards, out);
  }
}

std::shared_ptr<const BgAdvisor> BgAdvisor::unfinished_game() const {
  if (!in_battlegrounds || !identity || over || !state) return previous_game;
  auto carried = std::make_shared<BgAdvisor>(*this);
  carried->previous_game.reset();
  return carried;
}

void BgAdvisor::continue_previous_game(const Game& game) {
  // Not known yet (the hero pick), or not yet whole (the state still being
  // written): asked again at the next refresh, until this game's own first
  // turn start settles it.
  const auto id = game_identity(game, *state);
  if (!id || *id != previous_game->identity || state->turn < previous_game->state->turn) return;
  BgAdvisor continued = *previous_game;
  // What it said before the reconnect was heard then.
  continued.heard = Heard{continued.plan_turn, continued.hero_offers_shown, continued.handed_review.has_value()};
  continued.state = std::move(state);
  continued.pending_rules = std::move(pending_rules);
  *this = std::move(continued);
}

std::optional<Tip> BgAdvisor::update_comp(const BgState& s, const CardDb& cards) {
  std::vector<BgMinion> minions = s.board;
  minions.insert(minions.end(), s.hand.begin(), s.hand.end());
  const auto dominant = dominant_race(minions);
  if (!dominant) {
    comp_race.reset();
    route_id.reset();
    route.reset();
    alt_route.reset();
    return std::nullopt;
  }
  const std::string& race = dominant->race;
  // A new race starts its route choice afresh.
  if (comp_race && *comp_race != race) route_id.reset();
  comp_race = race;
  const auto owned = owned_ids(minions, cards);
  if (!route_pools && cards.loaded()) route_pools = build_route_pools(cards, routes);
  std::vector<RouteMatch> candidates;
  if (route_pools) candidates = match_routes(race, minions, cards, *route_pools);
  auto chosen = pick_route(route_id, candidates);
  route_id = chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
  alt_route.reset();
  if (chosen) {
    for (const auto& c : candidates) {
      if (c.id != chosen->id) {
        alt_route = c;
        break;
      }
    }
  }
  route = chosen;
  if (chosen) return route_comp_tip(race, dominant->count, *chosen, owned);

  if (!key_cards && cards.loaded()) key_cards = race_key_cards(cards);
  static const std::vector<KeyCard> none;
  const std::vector<KeyCard>* keys = &none;
  if (key_cards) {
    const auto it = key_cards->find(race);
    if (it != key_cards->end()) keys = &it->second;
  }
  return race_comp_tip(race, dominant->count, *keys, owned);
}

std::optional<std::string> BgAdvisor::suggested_comp_text() const {
  if (!route) {
    if (!comp_race) return std::nullopt;
    return *comp_race + "，还没对上具体路线";
  }
  const auto have = key_card_names(route->have);
  const std::string owned = have.empty() ? "无" : join_texts(have, "、");
  std::vector<std::string> wanted;
  for (const auto& k : route->pool) {
    if (wanted.size() == 4) break;
    const bool had = std::any_of(route->have.begin(), route->have.end(), [&](const KeyCard& h) { return h.id == k.id; });
    if (!had) wanted.push_back(k.name);
  }
  const std::string want = wanted.empty() ? "核心已经在场上" : join_texts(wanted, "、");
  std::string alt;
  if (alt_route) alt = "另一条接近的是" + alt_route->name + "（已有" + join_texts(key_card_names(alt_route->have), "、") + "）。";
  const std::string text = route->race + "·" + route->name + "。已有" + owned + "。还要找" + want + "。" + alt;
  return std::string(trim(text));
}

std::optional<BgSnapshot> BgAdvisor::snapshot(const BgState* given) const {
  const BgState* s = given ? given : (state ? &*state : nullptr);
  if (!s) return std::nullopt;
  BgSnapshot snap;
  snap.mode = "酒馆战棋";
  snap.turn = s->turn;
  snap.phase = std::string(bg_phase_name(s->phase));
  snap.hero = hero_label(s->me.hero_name, s->me.hero_card_id);
  snap.hp = s->me.health + s->me.armor;
  snap.tavern_tier = s->me.tech_level;
  snap.gold = s->me.gold;
  snap.upgrade_cost = s->upgrade_cost;
  snap.board = minion_list_text(s->board);
  snap.hand = minion_list_text(s->hand);
  snap.shop = minion_list_text(s->shop);
  snap.board_races = top_races(s->board, 3);
  snap.suggested_comp = suggested_comp_text();
  for (const auto& p : s->lobby) {
    if (p.next_opponent) {
      snap.next_opponent = hero_label(p.hero_name, p.hero_card_id) + "（" + num(p.tech_level) + "本，" +
                           num(p.health + p.armor) + "血）";
      break;
    }
  }
  for (const auto& p : s->lobby) {
    if (auto line = lobby_line(p)) snap.lobby.push_back(std::move(*line));
  }
  return snap;
}

}  // namespace cv
