// The data dictionary: names, selection, assignment, removal, evaluation;
// and node locks that would wait on each other for ever.
#include <atomic>
#include <chrono>
#include <thread>

#include "check.hpp"
#include "zandor/lazy/datadict/dict.hpp"

using namespace vornix;
using CS = ColumnSelector;

namespace {

// Builds a column of one element, so a test can tell by a single number which expression ended up
// where. Without a name the expression stays nameless.
Expr leaf(double v, std::optional<std::string> name = std::nullopt) {
  return Expr::leaf(Data(NdArray<double>::from_vector({v})), std::move(name));
}

// The number is read within the same expression, while the temporaries that lead to it are still
// alive.
double value(const Expr& e) { return *e.view_arr(nullptr).get<double>().view().ptr; }

// x, y, z holding 0, 1, 2.
DataDict xyz() { return DataDict({leaf(0, "x"), leaf(1, "y"), leaf(2, "z")}); }

// A selection holds either one expression or a list, and both are turned into a list of names
// here. The name is dereferenced unchecked, so every selected column must have one.
std::vector<std::string> names_of(const DataDict::Selected& s) {
  std::vector<std::string> out;
  if (auto* e = std::get_if<Expr>(&s)) return {*e->name()};
  for (const Expr& e : std::get<std::vector<Expr>>(s)) out.push_back(*e.name());
  return out;
}

using Names = std::vector<std::string>;

// The map holds every name at the last position carrying it, and nothing else.
void check_map(const DataDict& d) {
  Names names = d.names();
  DataDict::NameMap expected;
  // Later positions overwrite earlier ones, so the names a, b, a give a at 2 and b at 1.
  for (size_t i = 0; i < names.size(); ++i) expected[names[i]] = i;
  CHECK(d.map() == expected);
}

}  // namespace

TEST(construction_names_nameless_columns_after_the_nameless_ones) {
  struct Case {
    std::vector<std::optional<std::string>> own;
    Names names;
    DataDict::NameMap map;
  };
  // Nameless columns are numbered by their own counter, not by position: with "w" in the middle,
  // the third column becomes column_1. The counter doesn't avoid names already given, so column_0
  // can occur twice, and the map then points to the later one.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt}, {"column_0", "column_1", "column_2"},
       {{"column_0", 0}, {"column_1", 1}, {"column_2", 2}}},
      {{std::nullopt, "w", std::nullopt}, {"column_0", "w", "column_1"}, {{"column_0", 0}, {"w", 1}, {"column_1", 2}}},
      {{std::nullopt, "column_0"}, {"column_0", "column_0"}, {{"column_0", 1}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Expr> cols;
    for (const auto& n : c.own) cols.push_back(leaf(0, n));
    DataDict d(cols);
    CHECK(d.names() == c.names);
    CHECK(d.map() == c.map);
  }
  DataDict given({leaf(0), leaf(1), leaf(2)}, Names{"a", "b", "a"});
  CHECK((given.names() == Names{"a", "b", "a"}));
  CHECK((given.map() == DataDict::NameMap{{"a", 2}, {"b", 1}}));
}

TEST(fresh_names_skip_names_in_use) {
  DataDict d({leaf(0, "column_0"), leaf(0, "column_2")});
  // The lowest free number is taken: column_0 is in use and column_1 is not, although column_2
  // exists.
  CHECK_EQ(d.fresh_name(), "column_1");
}

TEST(selected_names_include_names_that_are_no_columns) {
  DataDict d = xyz();
  struct Case {
    CS sel;
    Names names;
  };
  // Plain names are returned without a check that they exist, hence "w". A pattern such as ^[xy]$
  // expands to the matching columns, and repeats stay, so the mixed list gives x, y, x, w.
  const Case cases[] = {
      {CS{CS::Index{-1}}, {"z"}},
      {CS{CS::Index{0}}, {"x"}},
      {CS{CS::Name{"w"}}, {"w"}},
      {CS{CS::VecIndex{{0, 0}}}, {"x", "x"}},
      {CS{CS::VecName{{"^[xy]$", "x", "w"}}}, {"x", "y", "x", "w"}},
      {CS{CS::Name{"^q$"}}, {}},
      {CS{CS::All{}}, {"x", "y", "z"}},
      {CS{CS::VecName{{}}}, {}},
  };
  for (const Case& c : cases) CHECK(d.select_names(c.sel) == c.names);
  // Below the first column there is no column to name.
  CHECK_THROWS(StrError, "Column doesn't exist!", d.select_names(CS{CS::Index{-4}}));
  CHECK_THROWS(StrError, "Select index of ot bound", d.select_names(CS{CS::Index{3}}));
  CHECK_THROWS(StrError, "Invalid regex!", d.select_names(CS{CS::Name{"^($"}}));
}

TEST(lookup_by_every_selector) {
  DataDict d = xyz();
  struct Case {
    CS sel;
    bool one;
    Names names;
    std::vector<size_t> positions;
  };
  // A single index or plain name gives one expression. Lists, patterns and All give a list, even
  // for one match or none. The selection keeps the order and repeats of the request, z, x, z,
  // while the positions come out ascending and without repeats, 0 and 2.
  const Case cases[] = {
      {CS{CS::Index{-1}}, true, {"z"}, {2}},
      {CS{CS::Index{-3}}, true, {"x"}, {0}},
      {CS{CS::Name{"y"}}, true, {"y"}, {1}},
      {CS{CS::Name{"^x|y$"}}, false, {"x", "y"}, {0, 1}},
      {CS{CS::Name{"^q$"}}, false, {}, {}},
      {CS{CS::VecIndex{{2, 0, 2}}}, false, {"z", "x", "z"}, {0, 2}},
      {CS{CS::VecName{{"z", "^[xy]$"}}}, false, {"z", "x", "y"}, {0, 1, 2}},
      {CS{CS::VecName{{"y"}}}, false, {"y"}, {1}},
      {CS{CS::All{}}, false, {"x", "y", "z"}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    DataDict::Selected s = d.get(c.sel);
    CHECK_EQ(std::holds_alternative<Expr>(s), c.one);
    CHECK(names_of(s) == c.names);
    CHECK(d.get_positions(c.sel) == c.positions);
  }
  struct Fail {
    CS sel;
    const char* message;
  };
  const Fail failures[] = {
      {CS{CS::Index{-4}}, "Column doesn't exist!"},
      {CS{CS::Index{3}}, "Select index of ot bound"},
      {CS{CS::Name{"w"}}, "Column w doesn't exist!"},
      // a name missing from a list fails as a single missing name does
      {CS{CS::VecName{{"x", "w"}}}, "Column w doesn't exist!"},
      {CS{CS::Name{"^(x$"}}, "Invalid regex!"},
      {CS{CS::VecIndex{{0, 7}}}, "Select index of ot bound"},
      {CS{CS::VecIndex{{-4}}}, "Column doesn't exist!"},
  };
  for (const Fail& f : failures) CHECK_THROWS(StrError, f.message, d.get(f.sel));
  // Positions for evaluation choose what exists.
  CHECK((d.get_positions(CS{CS::VecIndex{{0, 7}}}) == std::vector<size_t>{0}));
  // Missing names and indices past the end are skipped here, although get refuses both. An index
  // below the first column and a broken pattern still fail.
  CHECK((d.get_positions(CS{CS::VecName{{"w"}}}).empty()));
  CHECK_THROWS(StrError, "Column doesn't exist!", d.get_positions(CS{CS::VecIndex{{-4}}}));
  CHECK_THROWS(StrError, "Invalid regex!", d.get_positions(CS{CS::VecName{{"^($"}}}));
  CHECK(names_of(DataDict().get(CS{CS::All{}})).empty());
}

TEST(assignment_places_by_name) {
  struct Case {
    CS sel;
    std::vector<std::optional<std::string>> value_names;
    Names names;
    std::vector<double> values;  // of the columns afterwards
  };
  // With an index, the value's own name decides: a nameless value replaces column y, but one named
  // "w" is appended and y stays. An index past the end appends under a fresh name. With a name,
  // the selector decides and the value's name "other" is ignored.
  const Case cases[] = {
      {CS{CS::Index{1}}, {std::nullopt}, {"x", "y", "z"}, {0, 10, 2}},
      {CS{CS::Index{1}}, {"w"}, {"x", "y", "z", "w"}, {0, 1, 2, 10}},
      {CS{CS::Index{5}}, {std::nullopt}, {"x", "y", "z", "column_0"}, {0, 1, 2, 10}},
      {CS{CS::Index{-1}}, {std::nullopt}, {"x", "y", "z"}, {0, 1, 10}},
      {CS{CS::Name{"y"}}, {"other"}, {"x", "y", "z"}, {0, 10, 2}},
      {CS{CS::Name{"w"}}, {std::nullopt}, {"x", "y", "z", "w"}, {0, 1, 2, 10}},
      {CS{CS::VecName{{"x", "w"}}}, {std::nullopt, std::nullopt}, {"x", "y", "z", "w"}, {10, 1, 2, 11}},
      {CS{CS::Name{"^[yz]$"}}, {std::nullopt, std::nullopt}, {"x", "y", "z"}, {0, 10, 11}},
      {CS{CS::VecIndex{{2, 0}}}, {std::nullopt, std::nullopt}, {"x", "y", "z"}, {11, 1, 10}},
      {CS{CS::All{}}, {"a", "b", "c"}, {"x", "y", "z"}, {10, 11, 12}},
      {CS{CS::Name{"^q$"}}, {}, {"x", "y", "z"}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    DataDict d = xyz();
    std::vector<Expr> values;
    // The values count up from 10, apart from the 0, 1, 2 already there, so the result shows which
    // value went where: for the index list {2, 0}, 10 goes to position 2 and 11 to position 0.
    for (size_t i = 0; i < c.value_names.size(); ++i) values.push_back(leaf(10.0 + i, c.value_names[i]));
    d.set(c.sel, values, {});
    CHECK(d.names() == c.names);
    check_map(d);
    std::vector<double> got;
    for (const Expr& e : d.columns()) got.push_back(value(e));
    CHECK(got == c.values);
  }
  struct Fail {
    CS sel;
    size_t n;
    const char* message;
  };
  const Fail failures[] = {
      {CS{CS::Index{-4}}, 1, "Column doesn't exist!"},
      {CS{CS::Name{"y"}}, 2, "The input should not be a vector of expressions!"},
      {CS{CS::VecIndex{{0, 1}}}, 3, "The number of expressions to set doesn't match the number of selected columns!"},
      {CS{CS::All{}}, 2, "The number of expressions to set doesn't match the number of columns!"},
      {CS{CS::Name{"^q$"}}, 1, "The number of expressions to set doesn't match the number of selected columns!"},
      {CS{CS::Name{"^($"}}, 1, "Invalid regex!"},
  };
  for (const Fail& f : failures) {
    DataDict d = xyz();
    std::vector<Expr> values;
    for (size_t i = 0; i < f.n; ++i) values.push_back(leaf(10));
    CHECK_THROWS(StrError, f.message, d.set(f.sel, values, {}));
    // The names must be the same after a failed assignment, so no column may be added or removed
    // before the selector and the number of values have been checked.
    CHECK((d.names() == Names{"x", "y", "z"}));
  }
  DataDict d = xyz();
  // Neither the leaf nor the call gives a name, and insert doesn't make one up.
  CHECK_THROWS(StrError, "The name of the value expression is None!", d.insert(leaf(1), std::nullopt));
}

TEST(removal_keeps_names_and_map_in_step) {
  struct Case {
    std::vector<std::string> start;
    CS sel;
    Names removed, left;
  };
  // Unknown names are ignored, and a repeated name is removed once. When two columns share the
  // name a, both go but the name is reported once, leaving only b.
  const Case cases[] = {
      {{"x", "y", "z"}, CS{CS::Name{"y"}}, {"y"}, {"x", "z"}},
      {{"x", "y", "z"}, CS{CS::Name{"w"}}, {}, {"x", "y", "z"}},
      {{"x", "y", "z"}, CS{CS::All{}}, {"x", "y", "z"}, {}},
      {{"a", "b", "a"}, CS{CS::Name{"a"}}, {"a"}, {"b"}},
      {{"x", "y", "z"}, CS{CS::VecName{{"x", "zz", "x"}}}, {"x"}, {"y", "z"}},
      {{"x", "y", "z"}, CS{CS::Name{"^[xy]$"}}, {"x", "y"}, {"z"}},
  };
  for (const Case& c : cases) {
    std::vector<Expr> cols;
    for (const std::string& n : c.start) cols.push_back(leaf(0));
    DataDict d(cols, c.start);
    CHECK(d.drop_columns(c.sel) == c.removed);
    CHECK(d.names() == c.left);
    check_map(d);
  }
  DataDict d = xyz();
  // Unlike unknown names, indices out of range are errors, and the dictionary keeps its three
  // columns.
  CHECK_THROWS(StrError, "Select index of ot bound", d.drop_columns(CS{CS::Index{3}}));
  CHECK_THROWS(StrError, "Column doesn't exist!", d.drop_columns(CS{CS::Index{-4}}));
  CHECK_EQ(d.len(), 3u);
}

TEST(copies_and_contexts_share_the_map_until_one_changes_it) {
  DataDict d = xyz();
  DataDict c = d.copy();
  Context ctx = d.snapshot();
  // The copy and the snapshot are taken before either change. Renaming the copy and adding to the
  // original must therefore each work on a separate map, or the snapshot would see names that came
  // after it.
  c.set_names({"p", "q", "r"});
  d.insert(leaf(5, "w"), std::nullopt);
  CHECK((d.names() == Names{"x", "y", "z", "w"}));
  CHECK((c.names() == Names{"p", "q", "r"}));
  CHECK((ctx->names() == Names{"x", "y", "z"}));
  CHECK_EQ(ctx->map().size(), 3u);
  check_map(d);
  check_map(c);
  // the copy's columns are new nodes: renaming them leaves the originals
  CHECK_EQ(*d.columns()[0].name(), "x");
  CHECK_THROWS(StrError, "The length of names are not equal to the number of expressions", c.set_names({"a"}));
}

TEST(column_patterns_are_compiled_once) {
  auto p = column_pattern("^col_[0-9]+$");
  CHECK(p == column_pattern("^col_[0-9]+$"));
  CHECK(pattern_matches(*p, "col_12"));
  CHECK(!pattern_matches(*p, "col_x"));
  CHECK_THROWS(StrError, "Invalid regex!", column_pattern("^(col$"));
  // The second request checks that a failed pattern fails again and that the first attempt leaves
  // no usable entry behind.
  CHECK_THROWS(StrError, "Invalid regex!", column_pattern("^(col$"));
}

TEST(column_patterns_match_in_bounded_depth) {
  // Names far longer than a stack could follow one character at a time.
  const std::string long_name(200000, 'a');
  CHECK(pattern_matches(*column_pattern("^(a|b)*$"), long_name));
  // The text has no b, so the match must fail. A backtracking matcher could try a huge number of
  // ways to split the letters between the two nested repeats first.
  CHECK(!pattern_matches(*column_pattern("^(a*)*b$"), long_name));
  // Patterns nested deeper than a worker's stack allows, built on a thread of their own.
  const std::string nested = "^" + std::string(3000, '(') + "a" + std::string(3000, ')') + "$";
  CHECK(pattern_matches(*column_pattern(nested), "a"));
  CHECK(!pattern_matches(*column_pattern(nested), "b"));
  CHECK(pattern_matches(*column_pattern("^(a?){3000}$"), std::string(3000, 'a')));
  // Beyond the engine's count of states, and back-references: refused.
  CHECK_THROWS(StrError, "Invalid regex!", column_pattern("^(a?){100000}$"));
  CHECK_THROWS(StrError, "Invalid regex!", column_pattern("^(a)\\1$"));
}

TEST(evaluation_of_columns_reading_each_other_through_the_dictionary) {
  // x0 and y read x through the context; z fails; w is not selected.
  auto plus_one_of_x = [](Data, const Context& ctx) -> Data {
    // Reading x by name through the context evaluates it when it is still pending, so the result
    // is 42 whatever the order in which the columns are chosen.
    ArrOk a = Data(CS{CS::Name{"x"}}).view_arr(ctx);
    return Data(map_keep_layout<double>(a.get<double>().view(), [](double v) { return v + 1; }));
  };
  auto fails = [](Data, const Context&) -> Data { throw StrError("boom"); };
  // Evaluation changes the columns, so every selector gets a fresh dictionary. The name x isn't
  // there yet when it is set, so it is appended at position 4, behind its readers.
  auto build = [&] {
    DataDict d({leaf(0).then(Expr::Op(plus_one_of_x)), leaf(0).then(Expr::Op(plus_one_of_x)),
                leaf(0).then(Expr::Op(fails)), leaf(0).then(Expr::Op(fails))},
               Names{"x0", "y", "z", "w"});
    // x comes last and is pending too: its readers evaluate it first
    d.set(CS{CS::Name{"x"}}, {leaf(41).then(Expr::Op([](Data in, const Context&) { return in; }))}, {});
    return d;
  };
  // The last selector asks for y alone; it still reaches 42, because reading x evaluates x on the
  // way.
  for (const CS& sel : {CS{CS::VecName{{"y", "x", "x0"}}}, CS{CS::Name{"^(x|y|x0)$"}}, CS{CS::Name{"y"}}}) {
    DataDict d = build();
    d.eval_columns(sel);
    CHECK_EQ(value(d.columns()[1]), 42.0);
    CHECK_EQ(d.columns()[3].dtype_name(), "Unknown");
    // Position 3 is w, which was not selected: its failing step must still be waiting and must not
    // have run.
    CHECK_EQ(d.columns()[3].step_count(), 1u);
  }
  for (const CS& sel : {CS{CS::All{}}, CS{CS::Name{"z"}}}) {
    DataDict d = build();
    CHECK_THROWS(StrError, "boom", d.eval_columns(sel));
    CHECK_EQ(d.columns()[2].step_count(), 1u);  // the failed column is as it was
    // After the failure the other columns must still evaluate, so the error may not leave a lock
    // held or a column marked as running.
    d.eval_columns(CS{CS::VecName{{"x0", "y"}}});
    CHECK_EQ(value(d.columns()[0]), 42.0);
  }
  DataDict d = xyz();
  // Evaluation refuses missing names and indices past the end, even though get_positions skips
  // them.
  CHECK_THROWS(StrError, "Column w doesn't exist!", d.eval_columns(CS{CS::VecName{{"x", "w"}}}));
  CHECK_THROWS(StrError, "Select index of ot bound", d.eval_columns(CS{CS::Index{3}}));
  d.eval_columns(CS{CS::Index{-1}});
}

TEST(an_expression_reading_itself_through_the_context_fails) {
  // x = (the context's x) + 1: evaluating x reads x, which is being evaluated.
  auto plus_one_of_x = [](Data, const Context& ctx) -> Data {
    // This read reaches the column whose step is running. It has to be recognised and refused,
    // because waiting for that column to finish would never end.
    ArrOk a = Data(CS{CS::Name{"x"}}).view_arr(ctx);
    return Data(map_keep_layout<double>(a.get<double>().view(), [](double v) { return v + 1; }));
  };
  DataDict d({leaf(0).then(Expr::Op(plus_one_of_x))}, Names{"x"});
  CHECK_THROWS(StrError, "An expression reads itself in a circle through the context", d.eval_columns(CS{CS::All{}}));
  // The failed step stays in place, so the expression is as it was before the call.
  CHECK_EQ(d.columns()[0].step_count(), 1u);
  // nothing is left marked as running: a leaf column evaluates afterwards
  DataDict ok({leaf(3, "x"), leaf(0).then(Expr::Op(plus_one_of_x))}, Names{"x", "y"});
  // Here the same step reads another column, x = 3, so there is no circle and y becomes 4.
  ok.eval_columns(CS{CS::All{}});
  CHECK_EQ(value(ok.columns()[1]), 4.0);
}

TEST(locks_waiting_on_each_other_in_a_circle_fail_instead_of_hanging) {
  Expr a = leaf(0), b = leaf(1);
  std::atomic<int> holding{0}, failures{0};
  auto run = [&](const Expr& first, const Expr& second) {
    try {
      NodeLock l1(first.node());
      // Each thread reports its first lock and waits until both are held. Without this meeting
      // point one thread could take and release both locks before the other started, and no circle
      // would form.
      ++holding;
      while (holding.load() < 2) std::this_thread::yield();
      NodeLock l2(second.node());
    } catch (const StrError& e) {
      CHECK(std::string(e.what()).find("circle") != std::string::npos);
      ++failures;
    }
  };
  // The threads get copies of the expressions. The circle depends on those copies referring to the
  // same nodes: one thread holds a and wants b, the other holds b and wants a.
  std::thread t1(run, a, b), t2(run, b, a);
  t1.join();
  t2.join();
  // One failure is enough: the exception unwinds the first lock, which lets the other thread go
  // on. Both failing is allowed as well.
  CHECK(failures.load() >= 1);
  // Locks taken in one order by several threads only wait.
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        NodeLock l1(a.node());
        NodeLock l2(b.node());
        // Sleeping with both locks held makes the other threads really wait. Such waiting must not
        // be taken for a circle: an exception here would leave the thread function and end the
        // program.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      ++done;
    });
  for (auto& t : threads) t.join();
  CHECK_EQ(done.load(), 4);
}
