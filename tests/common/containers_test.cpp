/*
 * Checks the Ary array, the binsert/bremove/bmerge helpers over sorted arrays and the intrusive
 * list_link list, against worked expectations and standard-library models. The array tests reach
 * into _count, _capacity and _buffer directly, both to set up states and to inspect them. The
 * bsearch tests keep a std::vector in step with every insert. The list tests link item records
 * through their embedded link and read them back with container_of. Random inputs come from
 * mt19937 with fixed seeds, so every run sees the same sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/array.h"
#include "common/bsearch.h"
#include "common/list.h"

namespace {

// Record threaded onto lists through its embedded link; container_of and member_offset recover the
// record from that link.
struct item {
    int value;
    list_link link;
};

// Orders items by value through subtraction; the values these tests store stay within 0..99, so
// the difference always fits an int.
int cmp_item(const void *a, const void *b)
{
    return static_cast<const item *>(a)->value - static_cast<const item *>(b)->value;
}

// Returns -1, 0 or 1 from two comparisons rather than a difference, so any pair of ints is ordered
// correctly.
int cmp_int(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

} // namespace

// _capacity counts bytes: with 4-byte elements, growing by one from empty gives 4, one element.
// With the count forced to 10, growing by 11 must give 15 elements (60 bytes), a size worked from
// the count rather than from the single element of capacity held.
TEST(Array, GrowthFollowsCountNotCapacity)
{
    Ary a;
    array_init(&a, 4);
    ASSERT_EQ(array_grow(&a, 1), 0);
    EXPECT_EQ(a._capacity, 4u);
    a._count = 10;
    ASSERT_EQ(array_grow(&a, 11), 0);
    EXPECT_EQ(a._capacity, 15u * 4);
    array_purge(&a);
}

TEST(Array, FixedArrayNeverGrows)
{
    char buf[8];
    Ary a;
    // An 8-byte caller buffer of 4-byte elements holds exactly two, so reserving two fits while
    // growing by three or reserving three returns -1.
    array_init_fixed(&a, buf, sizeof(buf), 4);
    EXPECT_EQ(array_grow(&a, 3), -1);
    EXPECT_EQ(array_reserve(&a, 2), 0);
    EXPECT_EQ(array_reserve(&a, 3), -1);
}

// An empty address set for a session whose scratch array never grew.
TEST(Array, NoElementsOfAnArrayWithoutBufferIsNothingToDo)
{
    Ary a;
    array_init(&a, 4);
    // Reserving zero elements succeeds without allocating, so the buffer stays null and the length
    // stays zero.
    EXPECT_EQ(array_reserve(&a, 0), 0);
    EXPECT_EQ(array_length(&a), 0u);
    EXPECT_EQ(a._buffer, nullptr);
}

TEST(Array, HugeElementCountIsRefused)
{
    Ary a;
    // 2^13 elements of 2^20 bytes each would need 8 GiB; the call returns -1 and leaves no buffer
    // behind.
    array_init(&a, 1u << 20);
    EXPECT_EQ(array_grow(&a, 1u << 13), -1);
    EXPECT_EQ(a._buffer, nullptr);
}

TEST(Array, ShiftOpensAndClosesGaps)
{
    Ary a;
    array_init(&a, sizeof(int));
    for (int i = 0; i < 5; i++)
        *array_push<int>(&a) = i + 1; // 1 2 3 4 5
    // Room for seven ints lets the shift below open a two-element gap past the five stored.
    ASSERT_EQ(array_reserve(&a, 7), 0);
    // Moving the tail from index 1 to index 3 leaves the two uncovered slots zeroed.
    array_shift(&a, 1, 3); // 1 0 0 2 3 4 5
    std::vector<int> got(array_at<int>(&a, 0), array_at<int>(&a, 0) + 7);
    EXPECT_EQ(got, (std::vector<int>{1, 0, 0, 2, 3, 4, 5}));
    // Moving back from 3 to 1 closes the gap; the two vacated tail slots read as zero, and the
    // count is then set back to five by hand.
    array_shift(&a, 3, 1); // 1 2 3 4 5 0 0
    a._count = 5;
    got.assign(array_at<int>(&a, 0), array_at<int>(&a, 0) + 7);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 0, 0}));
    array_purge(&a);
}

TEST(Bsearch, InsertMatchesSortedModel)
{
    std::mt19937 rng(7);
    std::vector<int> arr(600);
    size_t n = 0;
    std::vector<int> model;
    for (int i = 0; i < 500; i++) {
        // Keys fall in 0..299, so at most 300 distinct values are ever inserted and the 600-int
        // array never overflows.
        int k = static_cast<int>(rng() % 300);
        bool dup = std::binary_search(model.begin(), model.end(), k);
        // binsert returns null for a key already present and otherwise the slot it filled; the
        // model mirrors each accepted insert at its upper bound.
        void *r = binsert(&k, arr.data(), n, sizeof(int), cmp_int);
        EXPECT_EQ(r == nullptr, dup);
        if (!dup) {
            n++;
            model.insert(std::upper_bound(model.begin(), model.end(), k), k);
        }
        // Compared after every step, so the first divergence stops the test.
        ASSERT_TRUE(std::equal(model.begin(), model.end(), arr.begin()));
    }
}

TEST(Bsearch, SmallCasesAndMerge)
{
    // Each call is given the count stored so far: 5 goes into slot 0 of the empty array, 3 before
    // it at 0, 9 after both at 2, and a second 5 is refused with null, leaving 3 5 9.
    int arr[4] = {};
    int k = 5;
    EXPECT_EQ(binsert(&k, arr, 0, sizeof(int), cmp_int), &arr[0]);
    k = 3;
    EXPECT_EQ(binsert(&k, arr, 1, sizeof(int), cmp_int), &arr[0]);
    k = 9;
    EXPECT_EQ(binsert(&k, arr, 2, sizeof(int), cmp_int), &arr[2]);
    k = 5;
    EXPECT_EQ(binsert(&k, arr, 3, sizeof(int), cmp_int), nullptr);
    EXPECT_EQ(std::vector<int>(arr, arr + 3), (std::vector<int>{3, 5, 9}));
    // Removing index 1 shifts 9 down over 5.
    bremove(1, arr, 3, sizeof(int));
    EXPECT_EQ(std::vector<int>(arr, arr + 2), (std::vector<int>{3, 9}));

    int a[] = {1, 3, 5}, b[] = {3, 4}, out[5];
    // Static so that the captureless lambda can reach it and still convert to a plain function
    // pointer for bmerge.
    static int merges;
    merges = 0;
    // Merging {1,3,5} with {3,4}: of five inputs the shared 3 goes once through the callback, so
    // four values come out.
    size_t n = bmerge(out, a, 3, b, 2, sizeof(int), cmp_int,
                      [](void *, const void *) { merges++; });
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(merges, 1);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{1, 3, 4, 5}));
}

TEST(List, SortMatchesStdSortOnRandomLists)
{
    std::mt19937 rng(11);
    // Sizes cover the empty list, one to three nodes and longer runs.
    for (int size : {0, 1, 2, 3, 7, 64, 1000}) {
        std::vector<item> items(static_cast<size_t>(size));
        list_link head;
        list_init(&head);
        for (auto &it : items) {
            it.value = static_cast<int>(rng() % 100);
            list_append(&head, &it.link);
        }
        // cmp_item reads its arguments as whole items, so the sort is given the negated offset of
        // link within item.
        list_sort(&head, cmp_item, -member_offset(&item::link));
        std::vector<int> got, want;
        for (auto &it : items)
            want.push_back(it.value);
        std::sort(want.begin(), want.end());
        // Checks each successor's back pointer, including the last node's back into head, so a
        // sort that relinks only forward pointers fails.
        for (list_link *l = head._next; l != &head; l = l->_next) {
            ASSERT_EQ(l->_next->_prev, l);
            got.push_back(container_of(l, &item::link)->value);
        }
        EXPECT_EQ(got, want) << size;
    }
}

TEST(List, PopAndEmptiness)
{
    item a{1, {}}, b{2, {}};
    list_link head;
    list_init(&head);
    EXPECT_TRUE(list_isempty(&head));
    list_append(&head, &a.link);
    // Appending a and then inserting b at the head orders them b, a; popping yields them in that
    // order and then null on the empty list.
    list_insert_head(&head, &b.link);
    EXPECT_EQ(container_of(list_pop_head(&head), &item::link), &b);
    EXPECT_EQ(container_of(list_pop_head(&head), &item::link), &a);
    EXPECT_EQ(list_pop_head(&head), nullptr);
    // A link whose next points at itself while its prev points at head is neither empty nor a
    // consistent list; list_isempty must hit its assertion.
    list_link bad{&head, nullptr};
    bad._next = &bad;
    bad._prev = &head;
    EXPECT_DEATH(list_isempty(&bad), "Assertion failed: !\\(\\(list->_next == list\\)");
}

TEST(List, WalkersVisitInOrderAndSafeOnesSurviveRemoval)
{
    item items[5];
    list_link head;
    list_init(&head);
    for (int i = 0; i < 5; i++) {
        items[i].value = i;
        list_append(&head, &items[i].link);
    }
    std::vector<int> seen;
    // Both walkers go head to tail, so seen holds 0..4 twice.
    for (list_link *l : list_for_each(&head))
        seen.push_back(container_of(l, &item::link)->value);
    for (item *it : list_records<&item::link>(&head))
        seen.push_back(it->value);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));

    // Removing (and poisoning) the current member must not derail a safe walk.
    seen.clear();
    // Even items are unlinked and their links nulled mid-walk; every item is still visited, so the
    // next link must be taken before the body runs.
    for (item *it : list_records_safe<&item::link>(&head)) {
        seen.push_back(it->value);
        if (it->value % 2 == 0) {
            list_remove(&it->link);
            it->link._next = it->link._prev = nullptr;
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    seen.clear();
    // Only 1 and 3 remain; each is removed during the walk, which leaves the list empty.
    for (list_link *l : list_for_each_safe(&head)) {
        seen.push_back(container_of(l, &item::link)->value);
        list_remove(l);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    EXPECT_TRUE(list_isempty(&head));
    EXPECT_EQ(list_first_record<&item::link>(&head), nullptr);
    // A walk over the empty list must not run its body even once.
    for (item *it : list_records<&item::link>(&head))
        ADD_FAILURE() << "empty list visited " << it->value;
}
