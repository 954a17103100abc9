from vantelo.util import get_all_subclasses as reexported
from vantelo.util.subclasses import get_all_subclasses


def test_class_without_subclasses_gives_empty_set():
    class Lonely:
        pass

    assert get_all_subclasses(Lonely) == set()


def test_diamond_is_found_once_and_root_is_excluded():
    class A:
        pass

    class B(A):
        pass

    class C(A):
        pass

    class D(B, C):
        pass

    result = get_all_subclasses(A)
    assert isinstance(result, set)
    assert result == {B, C, D}
    assert get_all_subclasses(B) == {D}
    assert A not in result


def test_subclass_defined_later_is_found_by_the_next_call():
    class Base:
        pass

    first = get_all_subclasses(Base)

    class Late(Base):
        pass

    assert Late not in first
    assert get_all_subclasses(Base) == {Late}


def test_result_is_a_new_set_each_call():
    class Base:
        pass

    class Sub(Base):
        pass

    first = get_all_subclasses(Base)
    first.add(int)
    assert get_all_subclasses(Base) == {Sub}


def test_package_reexport_is_the_same_function():
    assert reexported is get_all_subclasses
